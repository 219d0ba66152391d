// The page a used or wrong launch link gets: its language follows the
// browser's first choice as the wizard's does, and it holds no markup of the
// request's.
#include "src/app/launch_refused_page.h"

#include <gtest/gtest.h>

namespace vexa::desktop::app {
namespace {

TEST(LaunchRefusedPage, SpeaksTheBrowsersFirstLanguage) {
  struct Case {
    const char* accept_language;
    const char* language;
    const char* text;
  } cases[] = {
      {"ja-JP,ja;q=0.9,en;q=0.8", "ja", "インストーラーを再度起動してください。"},
      {"KO", "ko", "설치 프로그램을 다시 실행하세요."},
      {"  ko-KR;q=1", "ko", "설치 프로그램을 다시 실행하세요."},
      {"en-US,ko;q=0.9", "en", "Start the installer again."},
      {"jp", "en", "Start the installer again."},
      {"k", "en", "Start the installer again."},
      {"", "en", "Start the installer again."},
      {"<script>alert(1)</script>,ja", "en", "Start the installer again."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_page_language(c.accept_language), c.language) << c.accept_language;
    LaunchRefusedPage page = launch_refused_page(page_assets(), c.accept_language);
    EXPECT_NE(page.html.find(std::string("<html lang=\"") + c.language + "\">"), std::string::npos) << page.html;
    EXPECT_NE(page.html.find(c.text), std::string::npos) << c.accept_language << "\n" << page.html;
    EXPECT_EQ(page.html.find("<script"), std::string::npos) << c.accept_language;
  }
}

TEST(LaunchRefusedPage, FallsBackToEnglishThenToTheKey) {
  // Without dictionaries the page still says something: the keys, as the wizard would.
  LaunchRefusedPage bare = launch_refused_page(AssetTable{}, "ja");
  EXPECT_NE(bare.html.find("<p>launch_link_refused</p>"), std::string::npos) << bare.html;
  EXPECT_EQ(bare.content_security_policy, launch_refused_page(page_assets(), "en").content_security_policy);
}

}  // namespace
}  // namespace vexa::desktop::app
