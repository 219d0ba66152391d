#include "router/internal/service/controller_reply.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "router/internal/platform/json_reader.h"
#include "router/internal/platform/text.h"

namespace vexa::router::service {

namespace {

using platform::Fail;

enum class Field { kOther, kName, kNow, kAll, kProxies, kMode };
using FieldName = std::pair<std::string_view, Field>;

constexpr FieldName kGroupFields[] = {{"name", Field::kName}, {"now", Field::kNow}, {"all", Field::kAll}};
constexpr FieldName kOwnGroupFields[] = {
    {"name", Field::kName}, {"now", Field::kNow}, {"all", Field::kAll}, {"proxies", Field::kProxies}};
constexpr FieldName kMapFields[] = {{"proxies", Field::kProxies}};
constexpr FieldName kConfigsFields[] = {{"mode", Field::kMode}};

Field Match(std::span<const FieldName> fields, std::string_view key) {
  for (const auto& [name, field] : fields)
    if (name == key) return field;
  for (const auto& [name, field] : fields)
    if (platform::EqualFoldAscii(name, key)) return field;
  return Field::kOther;
}

// Follows the reply's structure with a stack of what each open container is;
// keeps the members asked for and checks the types of the known ones.
class ReplyEvents : public platform::JsonEvents {
 public:
  ReplyEvents(std::span<const FieldName> top_fields, std::span<const std::string_view> wanted)
      : top_fields_(top_fields), wanted_(wanted) {}

  ProxiesReply reply;
  std::string mode;
  std::optional<std::string> mismatch;

  bool null() override {
    if (stack_.empty()) return true;  // a null reply is an empty one
    switch (stack_.back().kind) {
      case Kind::kGroups: return Mismatch("proxies entry");
      case Kind::kTopAll: case Kind::kEntryAll: return Mismatch("proxy group");
      default: return true;  // a null member leaves it as it is
    }
  }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }

  bool string(string_t& s) override {
    if (stack_.empty()) return Mismatch("not an object");
    Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::kTop:
      case Kind::kEntry: {
        GroupReply* g = f.kind == Kind::kTop ? &reply.group : f.target;
        // Kept strings are taken from the parser, not copied: a long one is held once.
        if (f.field == Field::kName) {
          if (g) g->name = std::move(s);
        } else if (f.field == Field::kNow) {
          if (g) g->now = std::move(s);
        } else if (f.field == Field::kMode) {
          mode = std::move(s);
        } else if (f.field != Field::kOther) {
          return Mismatch(f.kind == Kind::kTop ? "reply" : "proxy group");
        }
        return true;
      }
      case Kind::kTopAll:
      case Kind::kEntryAll:
        if (f.target) f.target->all.push_back(std::move(s));
        return true;
      case Kind::kGroups: return Mismatch("proxies entry");
      case Kind::kSkip: return true;
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (stack_.empty()) return Push(Kind::kTop, &reply.group);
    Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::kTop:
        if (f.field == Field::kProxies) return Push(Kind::kGroups, nullptr);
        return f.field == Field::kOther ? Push(Kind::kSkip, nullptr) : Mismatch("reply");
      case Kind::kGroups: {
        GroupReply* target = nullptr;
        if (entry_wanted_) {
          target = &reply.groups[entry_key_];
          *target = GroupReply{};  // of two entries with one name, the later one counts
        }
        return Push(Kind::kEntry, target);
      }
      case Kind::kEntry:
        return f.field == Field::kOther ? Push(Kind::kSkip, nullptr) : Mismatch("proxy group");
      case Kind::kTopAll: case Kind::kEntryAll: return Mismatch("proxy group");
      case Kind::kSkip: return Push(Kind::kSkip, nullptr);
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (stack_.empty()) return Mismatch("not an object");
    Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::kTop:
      case Kind::kEntry: {
        if (f.field == Field::kOther) return Push(Kind::kSkip, nullptr);
        if (f.field != Field::kAll) return Mismatch(f.kind == Kind::kTop ? "reply" : "proxy group");
        GroupReply* g = f.kind == Kind::kTop ? &reply.group : f.target;
        if (g) g->all.clear();
        return Push(f.kind == Kind::kTop ? Kind::kTopAll : Kind::kEntryAll, g);
      }
      case Kind::kGroups: return Mismatch("proxies entry");
      case Kind::kTopAll: case Kind::kEntryAll: return Mismatch("proxy group");
      case Kind::kSkip: return Push(Kind::kSkip, nullptr);
    }
    return true;
  }

  bool end_object() override { return Pop(); }
  bool end_array() override { return Pop(); }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (f.kind == Kind::kTop) {
      f.field = Match(top_fields_, k);
    } else if (f.kind == Kind::kEntry) {
      f.field = Match(kGroupFields, k);
    } else if (f.kind == Kind::kGroups) {
      entry_wanted_ = std::find(wanted_.begin(), wanted_.end(), k) != wanted_.end();
      if (entry_wanted_) entry_key_ = k;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { kTop, kTopAll, kGroups, kEntry, kEntryAll, kSkip };
  struct Frame {
    Kind kind;
    GroupReply* target;  // where the members go; null when they are not kept
    Field field = Field::kOther;
  };

  bool Push(Kind kind, GroupReply* target) {
    stack_.push_back(Frame{kind, target});
    return true;
  }
  bool Pop() {
    stack_.pop_back();
    return true;
  }
  // A number or boolean: only where nothing is expected of it.
  bool Scalar() {
    if (stack_.empty()) return Mismatch("not an object");
    const Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::kTop: return f.field == Field::kOther || Mismatch("reply");
      case Kind::kEntry: return f.field == Field::kOther || Mismatch("proxy group");
      case Kind::kGroups: return Mismatch("proxies entry");
      case Kind::kTopAll: case Kind::kEntryAll: return Mismatch("proxy group");
      case Kind::kSkip: return true;
    }
    return true;
  }
  bool Mismatch(const char* what) {
    mismatch = std::string("json_decode_failed: ") + what;
    return false;
  }

  std::span<const FieldName> top_fields_;
  std::span<const std::string_view> wanted_;
  std::vector<Frame> stack_;
  bool entry_wanted_ = false;
  std::string entry_key_;
};

platform::Status Decode(const platform::JsonPull& body, ReplyEvents& events) {
  if (platform::ParseJsonEvents(body, events)) return Fail("json_decode_failed: invalid JSON");
  if (events.mismatch) return Fail(*events.mismatch);
  return {};
}

// A whole body, pulled.
platform::JsonPull Pull(std::string_view& body) {
  return [&body](char* buf, size_t n) -> std::optional<size_t> {
    n = std::min(n, body.size());
    std::memcpy(buf, body.data(), n);
    body.remove_prefix(n);
    return n;
  };
}

}  // namespace

platform::Result<ProxiesReply> DecodeProxiesReply(const platform::JsonPull& body,
                                                  std::span<const std::string_view> wanted, bool own_group) {
  ReplyEvents events(own_group ? std::span<const FieldName>(kOwnGroupFields) : std::span<const FieldName>(kMapFields),
                     wanted);
  if (auto decoded = Decode(body, events); !decoded) return decoded.err();
  return std::move(events.reply);
}

platform::Result<ProxiesReply> DecodeProxiesReply(std::string_view body, std::span<const std::string_view> wanted,
                                                  bool own_group) {
  return DecodeProxiesReply(Pull(body), wanted, own_group);
}

platform::Result<std::string> DecodeConfigsMode(const platform::JsonPull& body) {
  ReplyEvents events(kConfigsFields, {});
  if (auto decoded = Decode(body, events); !decoded) return decoded.err();
  return std::move(events.mode);
}

platform::Result<std::string> DecodeConfigsMode(std::string_view body) { return DecodeConfigsMode(Pull(body)); }

}  // namespace vexa::router::service
