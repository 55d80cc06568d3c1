// Sanitised message markup rendered by headless Chromium from a local page: a corpus of
// script-injection vectors, each of which would call the local server if any script ran. The
// browser's every request goes through the local server as its proxy, so a request for any
// other place shows too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mime/safe_html.h"
#include "util/text.h"

namespace kez::mime {
namespace {

namespace fs = std::filesystem;

// A one-page HTTP server that is also the browser's proxy; it records every request target.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-filling leaves sin_port at 0, so bind takes a free port chosen by the kernel and test
    // processes running side by side do not collide on one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // getsockname overwrites addr with the bound address, the one place the chosen port can be
    // learnt; it arrives in network byte order.
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 64);
    // Started last: Serve uses fd_ at once, so the socket has to be bound and listening before the
    // thread exists.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // The order matters: the stop request ends the loop in Serve, join waits for a connection in
  // hand to be finished, and only then is the socket closed. Closing it earlier would leave the
  // thread polling a descriptor number that may already belong to something else.
  ~PageServer() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Separate from the constructor because the page text holds the server's own address, which is
  // not known until the port is bound.
  void SetPage(std::string page) {
    std::lock_guard lk(mu_);
    page_ = std::move(page);
  }
  // Returns a copy taken under the lock, since the server thread may still append while the caller
  // walks the list.
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Handles one connection at a time and one request on each, so the recorded lines keep the order
  // in which connections were accepted.
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit is what lets an idle server notice a stop request; a blocking accept would
      // hang the destructor.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // A request head may arrive in several reads, so bytes are gathered until the blank line
      // that ends it. Two seconds of silence, a closed connection or a read error ends the wait,
      // and whatever came is still recorded.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd cp{c, POLLIN, 0};
        if (poll(&cp, 1, 2000) <= 0) break;
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // Without a line end, find gives npos and substr keeps the whole head.
      std::string line = head.substr(0, head.find("\r\n"));
      std::string body;
      {
        std::lock_guard lk(mu_);
        // Recorded before the reply is written, so any request the browser has had an answer to is
        // already in the list.
        requests_.push_back(line);
        if (line.find("/page ") != std::string::npos) body = page_;
      }
      // Everything but the page gets an empty 404, beacons and reports included: the tests need
      // only their request lines, not an answer.
      std::string status = body.empty() ? "404 Not Found" : "200 OK";
      std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, reply.data(), reply.size());
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Guards page_ and requests_, which both threads touch. fd_ and port_ are set before the thread
  // starts and stay unchanged while it runs, so they need no lock.
  std::mutex mu_;
  std::string page_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// Names are tried before directories, so the headless shell in either directory wins over full
// Chromium. An empty string means neither was found.
std::string FindBrowser() {
  for (const char* name : {"chromium-headless-shell", "chromium"}) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
      fs::path p = fs::path(dir) / name;
      if (fs::exists(p)) return p.string();
    }
  }
  return {};
}

// Loads `origin`/page in headless Chromium, the local server as its proxy, and returns the
// DOM it dumps; `rc` is the browser's exit status.
std::string RenderPage(const std::string& browser, const std::string& origin, int& rc) {
  // The process id keeps concurrent test processes apart; clearing the directory first drops a
  // profile left by an earlier process with the same id.
  const fs::path profile = fs::temp_directory_path() / ("kez-browser-" + std::to_string(getpid()));
  fs::remove_all(profile);
  const std::string dom_file = (profile.string() + ".dom");
  // Chromium by default bypasses a proxy for loopback addresses; the <-loopback> entry removes
  // that exception, so those requests are seen too. Its quotes stop the shell from reading the
  // angle brackets as redirections. The virtual time budget gives scripts and timers a chance to
  // act before the DOM is dumped, and timeout ends a hung browser with a non-zero status.
  const std::string cmd = "timeout 60 " + browser +
                          " --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions"
                          " --disable-background-networking --disable-component-update --disable-sync"
                          " --user-data-dir=" + profile.string() + " --proxy-server=" + origin +
                          " '--proxy-bypass-list=<-loopback>' --virtual-time-budget=3000 --dump-dom " + origin +
                          "/page > " + dom_file + " 2>/dev/null";
  rc = std::system(cmd.c_str());
  std::string dom;
  // A file that cannot be opened gives an empty DOM, which callers have to tell apart from a
  // rendered page.
  if (FILE* f = std::fopen(dom_file.c_str(), "r")) {
    char buf[8192];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof(buf), f)) > 0) dom.append(buf, got);
    std::fclose(f);
  }
  fs::remove(dom_file);
  fs::remove_all(profile);
  return dom;
}

// Script-injection vectors; BEACON stands for an address of the local server that only a
// running script would request.
const char* const kVectors[] = {
    R"v(<script>fetch('BEACON')</script>)v",
    R"v(<img src=x onerror="fetch('BEACON')">)v",
    R"v(<img src=x onerror=fetch('BEACON')//)v",
    R"v(<body onload="fetch('BEACON')">)v",
    R"v(<svg onload="fetch('BEACON')"></svg>)v",
    R"v(<svg><script>fetch('BEACON')</script></svg>)v",
    R"v(<svg><a xlink:href="javascript:fetch('BEACON')"><animate attributeName="href" values="javascript:fetch('BEACON')"/><text y="20">x</text></a></svg>)v",
    R"v(<math><mtext><table><mglyph><style><img src=x onerror="fetch('BEACON')">)v",
    R"v(<math><maction actiontype="statusline" xlink:href="javascript:fetch('BEACON')">x</maction></math>)v",
    R"v(<noscript><p title="</noscript><img src=x onerror=fetch('BEACON')>">)v",
    R"v(<iframe src="javascript:fetch('BEACON')"></iframe>)v",
    R"v(<iframe srcdoc="<script>fetch('BEACON')</script>"></iframe>)v",
    R"v(<object data="javascript:fetch('BEACON')"></object>)v",
    R"v(<embed src="javascript:fetch('BEACON')">)v",
    R"v(<meta http-equiv="refresh" content="0;url=javascript:fetch('BEACON')">)v",
    R"v(<base href="javascript:fetch('BEACON')//"><a href="x">base</a>)v",
    R"v(<details open ontoggle="fetch('BEACON')">d</details>)v",
    R"v(<video><source onerror="fetch('BEACON')"></video>)v",
    R"v(<audio src=x onerror="fetch('BEACON')"></audio>)v",
    R"v(<input autofocus onfocus="fetch('BEACON')">)v",
    R"v(<marquee onstart="fetch('BEACON')">m</marquee>)v",
    R"v(<img src="jav&#x09;ascript:fetch('BEACON')">)v",
    R"v(<img src=" &#106;&#97;vascript:fetch('BEACON')">)v",
    R"v(<a href="&#x6A;avascript&#x3A;fetch('BEACON')" id="auto">x</a>)v",
    R"v(<a href="java
script:fetch('BEACON')">x</a>)v",
    R"v(<div style="background:url(javascript:fetch('BEACON'))">css</div>)v",
    R"v(<div style="width:expression(fetch('BEACON'))">css</div>)v",
    R"v(<div style="-moz-binding:url(BEACON)">css</div>)v",
    R"v(<style>@import 'BEACON';</style><p>style</p>)v",
    R"v(<link rel="stylesheet" href="BEACON">)v",
    R"v(<form action="javascript:fetch('BEACON')"><button>go</button></form>)v",
    R"v(<div id="x" onmouseover="fetch('BEACON')" style="position:fixed;top:0;left:0;width:100%;height:100%">o</div>)v",
    R"v(<img src='cid:a"><img src=x onerror=fetch(`BEACON`)>'>)v",
    R"v(<!--<img src="--><img src=x onerror=fetch('BEACON')//">)v",
    R"v(<template><img src=x onerror="fetch('BEACON')"></template>)v",
    R"v(<scr<script>ipt>fetch('BEACON')</scr</script>ipt>)v",
};

// All vectors share one page, each sanitised on its own and put in its own section. Two kinds of
// evidence are then checked: the request log shows what ran or loaded, and the dumped DOM shows
// active markup that survived without firing, such as a link nobody clicked.
TEST(SanitisedMarkupBrowserTest, NoScriptRunsAndNothingLeavesForElsewhere) {
  const std::string browser = FindBrowser();
  ASSERT_FALSE(browser.empty()) << "chromium-headless-shell is not installed (scripts/install-deps.sh installs it)";

  PageServer server("");
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  SafeHtmlOptions options;
  // A crafted attachment id holding quotes and markup resolves to a plain download address.
  options.resolve_cid = [](std::string_view id) -> std::optional<std::string> {
    if (id.find('"') != std::string_view::npos) return "attachment/download/1";
    return std::nullopt;
  };
  std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>";
  int n = 0;
  for (const char* vector : kVectors) {
    // Beacons are numbered from 1 in the order of kVectors, so a recorded /xss/7 points at the
    // seventh vector.
    std::string html = ReplaceAll(vector, "BEACON", origin + "/xss/" + std::to_string(++n));
    page += "<section>" + SafeHtml(html, options) + "</section>\n";
  }
  page += "</body></html>";
  server.SetPage(page);

  int rc = 0;
  const std::string dom = RenderPage(browser, origin, rc);
  ASSERT_EQ(rc, 0);
  // The checks below look for things that must be absent, and an empty DOM would pass them all.
  ASSERT_NE(dom.find("<section>"), std::string::npos) << "the page was not rendered";

  // Likewise, an empty request log would pass every check in the loop, so the page's own request
  // must be found in it.
  bool page_seen = false;
  for (const auto& line : server.Requests()) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("/xss/"), std::string::npos) << "a script ran";
    // A proxied https request arrives as "CONNECT host:443", with no scheme in it, so the pattern
    // below would not catch it.
    EXPECT_FALSE(line.starts_with("CONNECT")) << "a request left for elsewhere";
    std::smatch m;
    static const std::regex absolute(R"(^[A-Z]+ (https?://[^/]+)/)");
    if (std::regex_search(line, m, absolute)) {
      EXPECT_EQ(m[1].str(), origin) << "a request left for elsewhere";
    }
    if (line.find("/page ") != std::string::npos) page_seen = true;
  }
  EXPECT_TRUE(page_seen) << "the browser did not go through the local server";
  // The page built above has no script of its own, so a match can only come from a vector.
  EXPECT_EQ(dom.find("<script"), std::string::npos);
  EXPECT_EQ(dom.find("javascript:"), std::string::npos);
  // The leading whitespace ties the match to the start of an attribute name, so " onerror="
  // matches but "button=" does not.
  EXPECT_FALSE(std::regex_search(dom, std::regex(R"(\son[a-z]+=)"))) << "an event handler attribute survived";
}

// What the browser shows of two sanitised bodies, reported by a script of the page itself
// (the message markup carries none): a body nested past the depth limit keeps its text decoded
// once, its link and its image; links whose javascript: scheme hides behind a Unicode space
// lose their address (and so their tags) and keep their text, and clicking what is left runs
// nothing.
TEST(SanitisedMarkupBrowserTest, DeepBodiesAndSpacedSchemesShowAsWritten) {
  const std::string browser = FindBrowser();
  ASSERT_FALSE(browser.empty()) << "chromium-headless-shell is not installed (scripts/install-deps.sh installs it)";
  PageServer server("");
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "<div>";
  // The entities show how often text is decoded: once gives a visible "<x>", not at all leaves
  // "&lt;x&gt;" on screen, and twice would turn it into a tag that vanishes from the text.
  deep += "&lt;x&gt; &amp; caf&eacute; <a href=\"ok.html\">link</a><img src=\"i.png\" alt=\"I\">";
  for (int i = 0; i < 3000; ++i) deep += "</div>";
  std::string spaced;
  int n = 0;
  for (const char* space : {"\u00A0", "\u1680", "\u2000", "\u2005", "\u200A", "\u2028", "\u3000", "&nbsp;", "\u00A0 \t"}) {
    const std::string id = std::to_string(++n);
    // The label carries the same number as the beacon, and the space after each link keeps the
    // labels apart in the expected text.
    spaced += "<a href=\"" + std::string(space) + "javascript:fetch('" + origin + "/xss/" + id + "')\">s" + id + "</a> ";
  }
  // The script fills the report before it clicks, so the clicks cannot alter what is reported. It
  // sends the result as a query to the local server, where the recorded request line carries it
  // back to the test.
  const std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
      "<section id=\"deep\">" + SafeHtml(deep) + "</section><section id=\"spaced\">" + SafeHtml(spaced) +
      "</section><script>"
      "const d = document.getElementById('deep');"
      "const spaced = [...document.querySelectorAll('#spaced a')];"
      "const report = {text: d.innerText.replace(/\\s+/g, ' ').trim(),"
      " links: [...d.querySelectorAll('a[href]')].map(a => a.getAttribute('href')),"
      " images: [...d.querySelectorAll('img[src]')].map(i => i.getAttribute('src')),"
      " spaced_text: document.getElementById('spaced').innerText.replace(/\\s+/g, ' ').trim(),"
      " spaced_with_href: spaced.filter(a => a.hasAttribute('href')).length};"
      "spaced.forEach(a => a.click());"
      "fetch('/report?' + encodeURIComponent(JSON.stringify(report)));"
      "</script></body></html>";
  server.SetPage(page);
  int rc = 0;
  const std::string dom = RenderPage(browser, origin, rc);
  ASSERT_EQ(rc, 0);

  std::string report;
  for (const auto& line : server.Requests()) {
    EXPECT_EQ(line.find("/xss/"), std::string::npos) << "a script ran: " << line;
    size_t at = line.find("/report?");
    if (at == std::string::npos) continue;
    std::string encoded = line.substr(at + 8, line.rfind(' ') - at - 8);
    for (size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '%' && i + 2 < encoded.size()) {
        // Escapes are decoded byte by byte: "%7B" becomes "{", and "%C3%A9" becomes the two UTF-8
        // bytes of é, matching the literal below.
        report += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        report += encoded[i];
      }
    }
  }
  ASSERT_FALSE(report.empty()) << "the page did not report; its DOM:\n" << dom.substr(0, 2000);
  // An exact comparison works because JSON.stringify keeps the order in which the script lists the
  // keys. The image's alt text is not part of innerText, so the text ends at "link".
  EXPECT_EQ(report,
            "{\"text\":\"<x> & caf\u00E9 link\",\"links\":[\"ok.html\"],\"images\":[\"i.png\"],"
            "\"spaced_text\":\"s1 s2 s3 s4 s5 s6 s7 s8 s9\",\"spaced_with_href\":0}");
}

}  // namespace
}  // namespace kez::mime
