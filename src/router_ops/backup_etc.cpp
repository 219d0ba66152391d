#include "src/router_ops/backup_etc.h"

#include "src/router_ops/backup_file.h"
#include "src/ssh/ssh_channel.h"
#include "src/ssh/ssh_session.h"
#include "src/text/redaction.h"
#include "src/text/utf8.h"

namespace vexa::desktop {

Result<BackupEtcResponse> backup_etc_impl(RouterCredentials request, const std::filesystem::path& backup_dir,
                                          Env& env, CommandTraces& traces) {
  auto session = connect_session(request.host, request.username, request.password, traces);
  if (!session) return fail(session.error());
  if (auto made = create_backup_dir(backup_dir); !made) return fail(made.error());
  auto seconds = env.unix_seconds();
  if (!seconds) return fail("time_failed: " + seconds.error());

  auto channel = SshChannel::open_session(*session);
  if (!channel) return fail("channel_failed: " + channel.error());
  if (auto started = channel->exec("tar -czf - -C / etc"); !started)
    return fail("exec_failed: " + started.error());

  auto file = BackupFile::create(backup_dir, *seconds);
  if (!file) return fail(file.error());
  std::string err;
  auto to_file = [&](std::string_view piece) { return file->write(piece); };
  auto to_err = [&](std::string_view piece) -> Result<void> {
    err.append(piece);
    return {};
  };
  if (auto read = channel->read_to_end(to_file, to_err, "backup_write_failed"); !read)
    return fail(read.error());
  auto status = finish_channel(*channel);
  if (!status) return fail(status.error());
  if (*status != 0) {
    return fail("backup_failed: status=" + std::to_string(*status) +
                " stderr=" + hide_sensitive_lines(utf8_lossy(err)));
  }
  auto path = file->commit();
  if (!path) return fail(path.error());
  return BackupEtcResponse{true, "backup_created", utf8_lossy(path->string())};
}

Result<BackupEtcResponse> backup_etc(ApplicationHandle* handle, RouterCredentials request, Env& env,
                                     CommandTraces& traces) {
  if (handle == nullptr) return fail("backup_dir_failed: no application handle");
  auto temp = handle->temp_dir();
  if (!temp) return fail("backup_dir_failed: " + temp.error());
  return backup_etc_impl(std::move(request), *temp / kBackupFolderName, env, traces);
}

}  // namespace vexa::desktop
