// The notice area's addresses: the page it opens, and where a hostile notice
// page's navigations may go.
#include "app/notice_address.h"

#include <gtest/gtest.h>

namespace {

const char *const kNotice = "http://notice.example:8080/notice/index.php";

TEST(NoticePageUriTest, SchemeLessAddressesGetHttp) {
  EXPECT_EQ(noticePageUri("notice.example/notice/index.php"), "http://notice.example/notice/index.php");
  EXPECT_EQ(noticePageUri("127.0.0.1:8080/notice/index.php"), "http://127.0.0.1:8080/notice/index.php");
  EXPECT_EQ(noticePageUri("https://notice.example:443/notice/index.php"),
            "https://notice.example:443/notice/index.php");
  EXPECT_EQ(noticePageUri(""), "");
}

struct NavigationCase {
  const char *name;
  const char *target;
  NoticeRequest request;
  NoticeNavigation expected;
};

const NavigationCase kNavigationCases[] = {
    // The notice site itself shows in the area.
    {"SamePage", kNotice, NoticeRequest::Page, NoticeNavigation::Show},
    {"SameSiteOtherPath", "http://notice.example:8080/news/1.html?a=b#top", NoticeRequest::Page,
     NoticeNavigation::Show},
    {"SameSiteHostCaseAndSchemeCase", "HTTP://Notice.EXAMPLE:8080/x", NoticeRequest::Page, NoticeNavigation::Show},
    {"SameSiteTrailingDot", "http://notice.example.:8080/x", NoticeRequest::Page, NoticeNavigation::Show},
    {"AboutBlank", "about:blank", NoticeRequest::Page, NoticeNavigation::Show},
    // Other web sites open in the player's browser.
    {"OtherHost", "http://forum.example/thread", NoticeRequest::Page, NoticeNavigation::OpenInBrowser},
    {"OtherPort", "http://notice.example/notice/index.php", NoticeRequest::Page, NoticeNavigation::OpenInBrowser},
    {"OtherScheme", "https://notice.example:8080/x", NoticeRequest::Page, NoticeNavigation::OpenInBrowser},
    {"HostWithNoticeAsPrefix", "http://notice.example.evil.test:8080/x", NoticeRequest::Page,
     NoticeNavigation::OpenInBrowser},
    {"NewWindowOfTheSameSite", kNotice, NoticeRequest::NewWindow, NoticeNavigation::OpenInBrowser},
    {"NewWindowOfAnotherSite", "https://shop.example/", NoticeRequest::NewWindow, NoticeNavigation::OpenInBrowser},
    {"Ipv6Host", "http://[::1]:8080/x", NoticeRequest::Page, NoticeNavigation::OpenInBrowser},
    // Frames may show any web page inside the page.
    {"FrameOfAnotherSite", "https://video.example/embed/1", NoticeRequest::Frame, NoticeNavigation::Show},
    {"BlankFrame", "about:blank", NoticeRequest::Frame, NoticeNavigation::Show},
    // Nothing that is not a well-formed web address goes anywhere.
    {"LocalFile", "file:///C:/Windows/win.ini", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"LocalFileUpperCase", "FILE://C:/Windows/win.ini", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"LocalFileInAFrame", "file:///etc/passwd", NoticeRequest::Frame, NoticeNavigation::Refuse},
    {"LocalFileInANewWindow", "file:///C:/Windows/notepad.exe", NoticeRequest::NewWindow, NoticeNavigation::Refuse},
    {"UncPath", "\\\\server\\share\\run.exe", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"Script", "javascript:alert(1)", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"ScriptInANewWindow", "javascript:open('file:///c:/')", NoticeRequest::NewWindow, NoticeNavigation::Refuse},
    {"ProgramProtocol", "ms-settings:", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"ShellProtocol", "shell:System", NoticeRequest::NewWindow, NoticeNavigation::Refuse},
    {"ErrorPageResource", "res://ieframe.dll/dnserror.htm", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"DataPage", "data:text/html,<script>x</script>", NoticeRequest::Frame, NoticeNavigation::Refuse},
    {"AboutOther", "about:config", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"BlankInANewWindow", "about:blank", NoticeRequest::NewWindow, NoticeNavigation::Refuse},
    {"Empty", "", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"NoSlashes", "http:notice.example:8080/x", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"NoHost", "http:///x", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"UserNameDressingUpTheHost", "http://notice.example:8080@evil.test/x", NoticeRequest::Page,
     NoticeNavigation::Refuse},
    {"BackslashInTheHost", "http://evil.test\\@notice.example:8080/x", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"SpaceInTheAddress", "http://notice.example:8080/a b", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"ControlCharacter", "http://notice.example:8080/\x01x", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"TabInTheScheme", "ht\ttp://notice.example:8080/", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"PortOutOfRange", "http://notice.example:99999/", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"PortNotANumber", "http://notice.example:80a/", NoticeRequest::Page, NoticeNavigation::Refuse},
    {"NonAsciiHost", "http://n\xc3\xb6tice.example/", NoticeRequest::Page, NoticeNavigation::Refuse},
};

class NoticeNavigationTest : public testing::TestWithParam<NavigationCase> {};

TEST_P(NoticeNavigationTest, GoesWhereThePolicySays) {
  const NavigationCase &c = GetParam();
  EXPECT_EQ(static_cast<int>(noticeNavigation(kNotice, c.target, c.request)), static_cast<int>(c.expected)) << c.target;
}

INSTANTIATE_TEST_SUITE_P(Targets, NoticeNavigationTest, testing::ValuesIn(kNavigationCases),
                         [](const testing::TestParamInfo<NavigationCase> &i) { return std::string(i.param.name); });

TEST(NoticeNavigationLimitsTest, OverlongAddressGoesNowhere) {
  EXPECT_EQ(noticeNavigation(kNotice, std::string(kNotice) + "?" + std::string(5000, 'a'), NoticeRequest::Page),
            NoticeNavigation::Refuse);
}

TEST(NoticeNavigationLimitsTest, ANoticeAddressThatIsNoWebAddressShowsNothingOfItsOwn) {
  // A page of a file: notice address is no site of the area's: nothing shows as "the same site".
  EXPECT_EQ(noticeNavigation("file:///C:/notice.html", "file:///C:/notice.html", NoticeRequest::Page),
            NoticeNavigation::Refuse);
  EXPECT_EQ(noticeNavigation("", "http://notice.example/", NoticeRequest::Page), NoticeNavigation::OpenInBrowser);
}

} // namespace
