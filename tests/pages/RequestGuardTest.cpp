// Configuration-server security over real loopback sockets: changes that a
// browser marks as sent from another site are refused (403) and leave the
// settings file byte-identical; the optional administrator login (a real
// yescrypt hash made by mkpasswd) guards every page and action and slows
// wrong passwords down; without it nothing asks for a password.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "mail/Base64.h"
#include "http/HttpParser.h"
#include "http/RequestGuard.h"
#include "pages/WebServerFixture.h"

namespace {

using kvotest::HttpAnswer;

std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, pipe)) out += buf;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string Basic(const std::string& user, const std::string& password) {
    std::string pair = user + ":" + password;
    std::vector<char> out(pair.size() * 2 + 8);
    Base64::Base64Encode(out.data(), pair.data(), static_cast<int>(pair.size()));
    return std::string("Authorization: Basic ") + out.data() + "\r\n";
}

class RequestGuardTest : public kvotest::WebServerFixture {
protected:
    void ExpectRefused(const HttpAnswer& answer, const std::string& what) {
        EXPECT_EQ("HTTP/1.0 403 Forbidden", answer.status) << what;
        EXPECT_TRUE(answer.HasHeader("Content-Type: text/html; charset=UTF-8")) << what;
        EXPECT_TRUE(answer.HasHeader("X-Frame-Options: DENY")) << what;
        EXPECT_TRUE(answer.HasHeader("Connection: close")) << what;
        EXPECT_NE(std::string::npos, answer.body.find("<!DOCTYPE html>")) << what;
    }
};

const char kPasswordMessage[] = "correct horse battery staple";

TEST_F(RequestGuardTest, CrossSiteChangesAreRefusedAndChangeNothing) {
    StartServer();
    ASSERT_EQ("HTTP/1.0 200 OK", Get("/controllers.cgi").status);  // fills in the defaults
    const std::string before = ConfigText();
    const std::string form = "controller_httpport_0=1";
    struct Case {
        const char* what;
        std::string target, headers;
        bool post;
    } cases[] = {
        {"POST with a foreign Origin", "/controllers.cgi", "Origin: http://evil.example\r\n", true},
        {"POST with the right host but another port", "/controllers.cgi",
         "Origin: http://127.0.0.1:1\r\n", true},
        {"POST with only a foreign Referer", "/controllers.cgi",
         "Referer: http://evil.example/page.html\r\n", true},
        {"POST marked cross-site", "/controllers.cgi", "Sec-Fetch-Site: cross-site\r\n", true},
        {"POST marked same-site", "/controllers.cgi", "Sec-Fetch-Site: same-site\r\n", true},
        {"text/plain POST from another site", "/controllers.cgi",
         "Origin: http://evil.example\r\nContent-Type: text/plain\r\n", true},
        {"POST from an opaque origin", "/controllers.cgi", "Origin: null\r\n", true},
        {"GET with fields from another site", "/?controller_httpport_0=1",
         "Sec-Fetch-Site: cross-site\r\n", false},
        {"GET with fields and a foreign Referer", "/snmp.cgi?controller_httpport_0=1",
         "Referer: http://evil.example/\r\n", false},
    };
    for (const auto& c : cases) {
        HttpAnswer answer = c.post ? Post(c.target, form, c.headers) : Get(c.target, c.headers);
        ExpectRefused(answer, c.what);
        EXPECT_EQ(before, ConfigText()) << c.what;
    }
}

TEST_F(RequestGuardTest, SameOriginAndPlainRequestsStillWork) {
    StartServer();
    // A browser's own form: Origin equals the Host it talks to.
    HttpAnswer same = Post("/controllers.cgi", "controller_httpport_0=8081",
                           "Origin: " + Origin() + "\r\nSec-Fetch-Site: same-origin\r\n" +
                               "Referer: " + Origin() + "/controllers.cgi\r\n");
    EXPECT_EQ("HTTP/1.0 200 OK", same.status);
    EXPECT_NE(std::string::npos, ConfigText().find("<httpport>1f91</httpport>"));
    // curl and scripts send none of the headers.
    EXPECT_EQ("HTTP/1.0 200 OK", Post("/controllers.cgi", "controller_httpport_0=8082").status);
    EXPECT_NE(std::string::npos, ConfigText().find("<httpport>1f92</httpport>"));
    EXPECT_EQ("HTTP/1.0 200 OK", Get("/?controller_httpport_0=8083").status);
    EXPECT_NE(std::string::npos, ConfigText().find("<httpport>1f93</httpport>"));
    // Reading a page or a file from a link on another site is fine.
    EXPECT_EQ("HTTP/1.0 200 OK",
              Get("/controllers.cgi", "Sec-Fetch-Site: cross-site\r\nReferer: http://evil.example/\r\n").status);
    EXPECT_EQ("HTTP/1.0 200 OK", Get("/logo.gif", "Sec-Fetch-Site: cross-site\r\n").status);
    // Nothing asks for a password without the setting.
    HttpAnswer open = Get("/controllers.cgi");
    EXPECT_EQ(std::string::npos, open.headers.find("WWW-Authenticate"));
}

TEST(RequestGuardOrigin, HostAndPortAreComparedWithDefaultPorts) {
    auto crossSite = [](const std::string& host, const std::string& origin, const std::string& referer) {
        HttpParser parser;
        parser.m_host = host;
        parser.m_origin = origin;
        parser.m_referer = referer;
        return RequestGuard::IsCrossSite(parser);
    };
    EXPECT_FALSE(crossSite("10.0.0.5:7402", "http://10.0.0.5:7402", ""));
    EXPECT_FALSE(crossSite("Raid-Host:7402", "http://raid-host:7402", ""));
    EXPECT_FALSE(crossSite("raid", "http://raid", ""));
    EXPECT_FALSE(crossSite("raid:80", "http://raid", ""));
    EXPECT_TRUE(crossSite("raid", "https://raid", ""));
    EXPECT_TRUE(crossSite("raid:7402", "http://raid.evil.example:7402", ""));
    EXPECT_TRUE(crossSite("", "http://raid:7402", ""));
    EXPECT_FALSE(crossSite("raid:7402", "", "http://raid:7402/controllers.cgi?x=1"));
    EXPECT_TRUE(crossSite("raid:7402", "", "http://raid:7402@evil.example/"));
    EXPECT_TRUE(crossSite("raid:7402", "", "not a url"));
    // The Origin decides when both are there.
    EXPECT_FALSE(crossSite("raid:7402", "http://raid:7402", "http://elsewhere/"));
}

class LoginTest : public RequestGuardTest {
protected:
    void SetUp() override {
        RequestGuardTest::SetUp();
        m_hash = RunCommand(std::string("mkpasswd -m yescrypt '") + kPasswordMessage + "'");
        ASSERT_EQ(0u, m_hash.find("$y$")) << "mkpasswd (Debian package whois) made: " << m_hash;
    }
    std::string m_hash;
};

TEST_F(LoginTest, EveryPageAndActionNeedsThePassword) {
    StartServer().Guard().SetFailureDelay(std::chrono::milliseconds(50));
    ASSERT_TRUE(m_responder->Guard().SetAdminPassword(m_hash));
    const std::string before = ConfigText();

    for (const std::string& credentials : {std::string(), Basic("admin", "wrong password"),
                                           Basic("admin", std::string(kPasswordMessage) + " "),
                                           std::string("Authorization: Basic !!!\r\n"),
                                           std::string("Authorization: Bearer x\r\n")}) {
        HttpAnswer answer = Post("/controllers.cgi", "controller_httpport_0=1", credentials);
        EXPECT_EQ("HTTP/1.0 401 Unauthorized", answer.status) << credentials;
        EXPECT_TRUE(answer.HasHeader(
            "WWW-Authenticate: Basic realm=\"RAID Service configuration\", charset=\"UTF-8\""))
            << answer.headers;
        EXPECT_TRUE(answer.HasHeader("X-Frame-Options: DENY"));
        EXPECT_EQ(std::string::npos, answer.raw.find(m_hash));
        EXPECT_EQ("HTTP/1.0 401 Unauthorized", Get("/logo.gif", credentials).status);
        EXPECT_EQ("HTTP/1.0 401 Unauthorized", Get("/controllers.xsl", credentials).status);
    }
    EXPECT_EQ(before, ConfigText());

    const std::string good = Basic("admin", kPasswordMessage);
    for (const char* target : {"/", "/controllers.cgi", "/snmp.cgi", "/email.cgi",
                               "/controllers.xsl", "/logo.gif"})
        EXPECT_EQ("HTTP/1.0 200 OK", Get(target, good).status) << target;
    EXPECT_EQ("HTTP/1.0 200 OK", Post("/controllers.cgi", "controller_httpport_0=9000", good).status);
    EXPECT_NE(std::string::npos, ConfigText().find("<httpport>2328</httpport>"));
    // Any user name goes with the password.
    EXPECT_EQ("HTTP/1.0 200 OK", Get("/controllers.cgi", Basic("root", kPasswordMessage)).status);
    // Cross-site changes stay refused even with the password.
    ExpectRefused(Post("/controllers.cgi", "controller_httpport_0=2",
                       good + "Origin: http://evil.example\r\n"),
                  "a cross-site POST with credentials");
}

TEST_F(LoginTest, BurstOfWrongPasswordsTakesAtLeastTheDelayEach) {
    const auto delay = std::chrono::milliseconds(300);
    StartServer().Guard().SetFailureDelay(delay);
    ASSERT_TRUE(m_responder->Guard().SetAdminPassword(m_hash));
    const int kAttempts = 4;  // on parallel connections: they still queue
    std::vector<std::string> statuses(kAttempts);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kAttempts; ++i)
        threads.emplace_back([&, i] {
            statuses[i] = Get("/controllers.cgi", Basic("admin", "guess" + std::to_string(i))).status;
        });
    for (auto& t : threads) t.join();
    auto took = std::chrono::steady_clock::now() - start;
    for (const auto& status : statuses) EXPECT_EQ("HTTP/1.0 401 Unauthorized", status);
    EXPECT_GE(took, delay * kAttempts);
    // The right password still gets in after the burst.
    EXPECT_EQ("HTTP/1.0 200 OK", Get("/controllers.cgi", Basic("admin", kPasswordMessage)).status);
}

TEST(RequestGuardHash, UnknownHashFormatsAreReportedAndLetNoOneIn) {
    RequestGuard guard;
    EXPECT_TRUE(guard.SetAdminPassword(""));
    EXPECT_FALSE(guard.LoginRequired());
    EXPECT_FALSE(guard.SetAdminPassword("plain text password"));
    EXPECT_TRUE(guard.LoginRequired());
    guard.SetFailureDelay(std::chrono::milliseconds(0));
    HttpParser parser;
    parser.m_authorization = Basic("admin", "plain text password").substr(15);
    parser.m_authorization.resize(parser.m_authorization.size() - 2);
    EXPECT_EQ(RequestGuard::NEED_LOGIN, guard.Check(parser, false));
}

}  // namespace

namespace {

TEST_F(LoginTest, MonitoringPathsAskForThePasswordAndCountTheAnswers) {
    StartServer().Guard().SetFailureDelay(std::chrono::milliseconds(50));
    ASSERT_TRUE(m_responder->Guard().SetAdminPassword(m_hash));
    for (const char* target : {"/metrics", "/healthz"}) {
        HttpAnswer refused = Get(target);
        EXPECT_EQ("HTTP/1.0 401 Unauthorized", refused.status) << target;
        EXPECT_EQ(std::string::npos, refused.body.find("kvoomx_")) << target;
    }
    const std::string good = Basic("prometheus", kPasswordMessage);
    HttpAnswer health = Get("/healthz", good);
    EXPECT_EQ("HTTP/1.0 200 OK", health.status);
    EXPECT_EQ("ok: servers listening, 0 controller(s) answered their last poll\n", health.body);
    HttpAnswer metrics = Get("/metrics", good);
    EXPECT_EQ("HTTP/1.0 200 OK", metrics.status);
    EXPECT_TRUE(metrics.HasHeader("Content-Type: text/plain; version=0.0.4; charset=utf-8")) << metrics.headers;
    // One refusal each for /metrics and /healthz, then the health answer; the
    // scrape itself is counted once its answer has gone out.
    EXPECT_NE(std::string::npos, metrics.body.find("kvoomx_http_requests_total{code=\"401\"} 2\n")) << metrics.body;
    EXPECT_NE(std::string::npos, metrics.body.find("kvoomx_http_requests_total{code=\"200\"} 1\n")) << metrics.body;
    EXPECT_EQ(std::string::npos, metrics.body.find(m_hash));
}

}  // namespace
