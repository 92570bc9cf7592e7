// Webhooks against real peers: a private Alertmanager listing the alert with
// our labels, and a small receiver that fails, redirects, stalls or speaks TLS.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "PeerProcess.h"
#include "notify/WebhookChannel.h"

namespace {

using namespace std::chrono_literals;
using kvotest::PeerProcess;

const std::string kReceiver = std::string(KVO_SOURCE_DIR) + "/tests/notify/tool/webhook_receiver.py";
const std::string kTlsDir = "/var/lib/kvoomx-test/tls";

ChannelEvent SampleEvent() {
    ChannelEvent event;
    event.id = "ev-42";
    event.host = "raidhost-7";
    event.controller = 2;
    event.level = 'W';
    event.time = 1765188245;  // 2025-12-08T10:04:05Z
    event.text = "Fan 1 \"slow\"\\ at 900 rpm\r\n\x01tail \xff";
    return event;
}

bool Listening(int port) {
    int fd = kvotest::ConnectLoopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

class Receiver {
public:
    explicit Receiver(std::vector<std::string> options) {
        std::vector<std::string> args = {"/usr/bin/python3", kReceiver, "--port", std::to_string(port),
                                         "--record", dir.file("requests.jsonl")};
        args.insert(args.end(), options.begin(), options.end());
        started = process.Start(args, dir.file("receiver.log")) &&
                  kvotest::WaitUntil([&] { return Listening(port); }, 20s);
    }
    // One JSON line per request received.
    std::vector<std::string> Requests() const {
        std::vector<std::string> lines;
        std::istringstream in(kvotest::ReadFileText(dir.file("requests.jsonl")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string Url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port);
    }

    kvotest::TempDir dir;
    int port = kvotest::FreeTcpPort();
    PeerProcess process;
    bool started = false;
};

TEST(WebhookChannel, AlertmanagerListsTheAlertWithOurLabels) {
    kvotest::TempDir dir;
    int port = kvotest::FreeTcpPort();
    kvotest::WriteFileText(dir.file("alertmanager.yml"),
                           "route:\n  receiver: nowhere\nreceivers:\n  - name: nowhere\n");
    PeerProcess alertmanager;
    ASSERT_TRUE(alertmanager.Start({"/usr/bin/prometheus-alertmanager",
                                    "--config.file=" + dir.file("alertmanager.yml"),
                                    "--storage.path=" + dir.file("data"),
                                    "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                    "--cluster.listen-address="},
                                   dir.file("alertmanager.log")));
    ASSERT_TRUE(kvotest::WaitUntil([&] { return kvotest::HttpGet(port, "/-/ready").status == 200; }, 60s))
        << alertmanager.Log();

    // The bare address is enough: the alerts API path is added.
    WebhookSettings settings;
    settings.url = "http://127.0.0.1:" + std::to_string(port);
    settings.format = WebhookSettings::ALERTMANAGER;
    WebhookChannel channel(settings);
    ChannelEvent event = SampleEvent();
    event.level = 'E';
    ChannelOutcome outcome = channel.Deliver(event);
    ASSERT_EQ(ChannelOutcome::SENT, outcome.kind) << outcome.reason << alertmanager.Log();
    EXPECT_EQ(200, outcome.httpStatus);

    std::string alerts;
    ASSERT_TRUE(kvotest::WaitUntil([&] {
        alerts = kvotest::HttpGet(port, "/api/v2/alerts").body;
        return alerts.find("KvoomxControllerEvent") != std::string::npos;
    }, 20s)) << alerts;
    for (const char* label : {"\"alertname\":\"KvoomxControllerEvent\"", "\"severity\":\"critical\"",
                              "\"instance\":\"raidhost-7\"", "\"controller\":\"2\""})
        EXPECT_NE(std::string::npos, alerts.find(label)) << label << " in " << alerts;
    EXPECT_NE(std::string::npos, alerts.find("Fan 1 \\\"slow\\\"")) << alerts;
}

TEST(WebhookChannel, FailingReceiverIsRetriedThenGetsTheGenericPayload) {
    Receiver receiver({"--fail-first", "2", "--fail-status", "503"});
    ASSERT_TRUE(receiver.started) << receiver.process.Log();
    WebhookChannel channel({receiver.Url() + "/hooks/raid", WebhookSettings::GENERIC, 10s, ""});
    const ChannelEvent event = SampleEvent();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        ChannelOutcome outcome = channel.Deliver(event);
        EXPECT_EQ(ChannelOutcome::RETRY, outcome.kind) << attempt;
        EXPECT_EQ(503, outcome.httpStatus);
        EXPECT_EQ("the server answered 503", outcome.reason);
        EXPECT_EQ("try later\nattempt " + std::to_string(attempt), outcome.output);
    }
    ChannelOutcome outcome = channel.Deliver(event);
    EXPECT_EQ(ChannelOutcome::SENT, outcome.kind) << outcome.reason;
    EXPECT_EQ(200, outcome.httpStatus);
    EXPECT_EQ("stored\nevent 3", outcome.output);

    auto requests = receiver.Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_NE(std::string::npos, requests[2].find("\"path\": \"/hooks/raid\"")) << requests[2];
    EXPECT_NE(std::string::npos, requests[2].find("application/json")) << requests[2];
    // The body is valid JSON with every field, whatever bytes the text held.
    kvotest::TempDir dir;
    kvotest::WriteFileText(dir.file("body.json"), WebhookChannel::GenericPayload(event));
    int status = -1;
    std::string parsed = kvotest::RunCommand(
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
        "print(d[\"id\"], d[\"host\"], d[\"controller\"], d[\"level\"], d[\"time\"], ascii(d[\"text\"]))' " +
            dir.file("body.json"), status);
    EXPECT_EQ(0, status) << parsed;
    EXPECT_EQ("ev-42 raidhost-7 2 warning 2025-12-08T10:04:05Z 'Fan 1 \"slow\"\\\\ at 900 rpm\\r\\n\\x01tail \\ufffd'\n",
              parsed);
}

TEST(WebhookChannel, RedirectsAreNotFollowedAndSecretsStayOutOfReasons) {
    Receiver target({});
    ASSERT_TRUE(target.started);
    Receiver redirecting({"--redirect", target.Url() + "/elsewhere"});
    ASSERT_TRUE(redirecting.started);
    std::string url = "http://ops:s3cret-pw@127.0.0.1:" + std::to_string(redirecting.port) + "/in?token=t0ken";
    WebhookChannel channel({url, WebhookSettings::GENERIC, 10s, ""});
    ChannelOutcome outcome = channel.Deliver(SampleEvent());
    EXPECT_EQ(ChannelOutcome::FAILED, outcome.kind);
    EXPECT_EQ(302, outcome.httpStatus);
    EXPECT_EQ("the server answered 302 (a redirect, not followed)", outcome.reason);
    EXPECT_TRUE(target.Requests().empty());
    auto requests = redirecting.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_NE(std::string::npos, requests[0].find("\"path\": \"/in?token=t0ken\"")) << requests[0];
    EXPECT_NE(std::string::npos, requests[0].find("Basic b3BzOnMzY3JldC1wdw==")) << requests[0];
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(redirecting.port) + "/in", channel.Describe());

    WebhookChannel bad({"ftp://ops:s3cret-pw@host/", WebhookSettings::GENERIC, 1s, ""});
    outcome = bad.Deliver(SampleEvent());
    EXPECT_EQ(ChannelOutcome::FAILED, outcome.kind);
    EXPECT_EQ("the URL must begin with http:// or https://", outcome.reason);
    EXPECT_EQ(std::string::npos, bad.Describe().find("s3cret"));
}

TEST(WebhookChannel, ASilentReceiverCostsNoMoreThanTheBound) {
    Receiver silent({"--silent"});
    ASSERT_TRUE(silent.started);
    WebhookChannel channel({silent.Url(), WebhookSettings::GENERIC, 500ms, ""});
    auto start = std::chrono::steady_clock::now();
    ChannelOutcome outcome = channel.Deliver(SampleEvent());
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ChannelOutcome::RETRY, outcome.kind);
    EXPECT_EQ("no answer within the time bound", outcome.reason);
    EXPECT_LT(spent, 5s);  // generous: the bound is 0.5 s

    // A chunked answer on a connection the server keeps: done at the last chunk.
    Receiver chunked({"--chunked"});
    ASSERT_TRUE(chunked.started);
    start = std::chrono::steady_clock::now();
    outcome = WebhookChannel({chunked.Url(), WebhookSettings::GENERIC, 30s, ""}).Deliver(SampleEvent());
    EXPECT_EQ(ChannelOutcome::SENT, outcome.kind) << outcome.reason;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // not the 30 s bound

    // Nobody listening at all: worth another try later.
    int closedPort = kvotest::FreeTcpPort();
    outcome = WebhookChannel({"http://127.0.0.1:" + std::to_string(closedPort), WebhookSettings::GENERIC, 2s, ""})
                  .Deliver(SampleEvent());
    EXPECT_EQ(ChannelOutcome::RETRY, outcome.kind);
    EXPECT_EQ("no connection to 127.0.0.1:" + std::to_string(closedPort), outcome.reason);
}

TEST(WebhookChannel, HttpsChecksTheCertificate) {
    if (access((kTlsDir + "/server.key").c_str(), R_OK) != 0)
        GTEST_SKIP() << "the test authority's keys are not readable (scripts/setup.d/postfix.sh as root)";
    Receiver trusted({"--cert", kTlsDir + "/server.crt", "--key", kTlsDir + "/server.key"});
    ASSERT_TRUE(trusted.started) << trusted.process.Log();
    Receiver wrongHost({"--cert", kTlsDir + "/wronghost.crt", "--key", kTlsDir + "/wronghost.key"});
    ASSERT_TRUE(wrongHost.started) << wrongHost.process.Log();

    ChannelOutcome outcome =
        WebhookChannel({trusted.Url("https") + "/tls", WebhookSettings::GENERIC, 10s, kTlsDir + "/ca.crt"})
            .Deliver(SampleEvent());
    EXPECT_EQ(ChannelOutcome::SENT, outcome.kind) << outcome.reason;
    EXPECT_EQ(1u, trusted.Requests().size());

    outcome = WebhookChannel({wrongHost.Url("https"), WebhookSettings::GENERIC, 10s, kTlsDir + "/ca.crt"})
                  .Deliver(SampleEvent());
    EXPECT_EQ(ChannelOutcome::FAILED, outcome.kind);
    EXPECT_EQ(0u, outcome.reason.find("the server's certificate was not accepted")) << outcome.reason;
    EXPECT_TRUE(wrongHost.Requests().empty()) << "nothing is sent to a server that is not proven";
}

}  // namespace
