/*
 * Runs RecognizeBaidu and RecognizeDoubao against a loopback server whose handler plays the
 * provider, then checks the text or error that comes back and the requests the server kept. The
 * hosts record, or the account's BaseURL, points a recognizer at that server. Baidu is exercised
 * as a token request followed by a recognition, Doubao as one submit followed by repeated queries
 * under a single request id. The Doubao cases set the poll interval to zero, so that dozens of
 * polls cost no waiting.
 */
#include <atomic>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/voice/stt/recognize.h"
#include "pkg/actor/voice/testing/http_server.h"

// Records name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::voice::stt {
namespace {

using testing::HttpServer;
using testing::Received;
using testing::Reply;

const std::vector<std::string> kNone;

TEST(RecognizeBaidu, OneTokenPerRecognition) {
  HttpServer server([](const Received& r) {
    // Both Baidu hosts are this one server, so only the path tells a token request from a
    // recognition.
    if (r.target.starts_with("/oauth/2.0/token")) return Reply{.body = R"({"access_token":"tok"})"};
    // Two candidates are offered and the first is expected back with its blanks kept; "x" is
    // ignored.
    return Reply{.body = R"({"err_no":0,"result":[" open the door ","x"]})"};
  });
  const net::Hosts hosts{.baidu_oauth = server.URL(), .baidu_speech = server.URL()};
  // The key splits at its first colon: "app:sec:ret" gives the id "app" and the secret "sec:ret",
  // whose own colon must reach the query escaped as %3A.
  const domain::VoiceAccount account{.APIKey = "app:sec:ret", .Language = "en-US"};
  for (int i = 0; i < 2; ++i) {
    auto got =
        RecognizeBaidu(Input{.audio = "ABCD", .format = "m4a", .hotwords = kNone, .account = account, .hosts = hosts});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, " open the door ");
  }
  // Two rounds of token then recognition, so 0 and 2 are token requests and 1 and 3 carry audio.
  const std::vector<Received> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/oauth/2.0/token?client_id=app&client_secret=sec%3Aret&grant_type=client_credentials");
  EXPECT_EQ(reqs[2].target, reqs[0].target) << "the second recognition asks for its own token";
  // Parsing both sides makes key order and spacing irrelevant. The four bytes "ABCD" become
  // "QUJDRA==", and len is 4 because it counts the raw bytes, not the eight encoded characters.
  const boost::json::value body = boost::json::parse(reqs[1].body);
  EXPECT_EQ(body, boost::json::parse(R"({"format":"m4a","rate":16000,"channel":1,"cuid":"quillnest","token":"tok",)"
                                     R"("speech":"QUJDRA==","len":4,"dev_pid":1737})"));
}

TEST(RecognizeBaidu, Refusals) {
  HttpServer server([](const Received& r) {
    // Has to come before the general "/oauth" test, which this target would match too and so be
    // granted a token.
    if (r.target.find("client_id=bad") != std::string::npos) {
      return Reply{.body = R"({"error":"invalid_client","error_description":"unknown client id"})"};
    }
    if (r.target.starts_with("/oauth")) return Reply{.body = R"({"access_token":"tok"})"};
    // A transcript holding nothing but "#" and blanks has to count as no result, even though
    // err_no is 0.
    return Reply{.body = R"({"err_no":0,"result":[" # "]})"};
  });
  const net::Hosts hosts{.baidu_oauth = server.URL(), .baidu_speech = server.URL()};
  auto rec = [&](std::string key) {
    const domain::VoiceAccount a{.APIKey = key};
    return RecognizeBaidu(Input{.audio = "A", .format = "wav", .hotwords = kNone, .account = a, .hosts = hosts})
        .error()
        .Text();
  };
  EXPECT_EQ(rec("nocolon"), "baidu: api_key must be 'appKey:secretKey'");
  // A key without a colon must be refused before anything is sent. The check belongs here, since
  // the next calls do reach the server and fill its list.
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(rec("bad:s"), "baidu: get token: invalid_client: unknown client id");
  EXPECT_EQ(rec("good:s"), "baidu: no result");
  // The secret travels in the query of the token request, so an error text that quoted the URL of
  // a failed connection would give it away.
  const domain::VoiceAccount unreachable{.APIKey = "app:topsecret"};
  const net::Hosts nowhere{.baidu_oauth = "http://127.0.0.1:1"};
  const std::string err =
      RecognizeBaidu(Input{.audio = "A", .format = "wav", .hotwords = kNone, .account = unreachable, .hosts = nowhere})
          .error()
          .Text();
  EXPECT_EQ(err.find("topsecret"), std::string::npos) << err;
}

TEST(RecognizeDoubao, PollsUntilTheTranscriptIsThere) {
  std::atomic<int> queries{0};
  HttpServer server([&](const Received& r) {
    if (r.target.ends_with("/submit")) return Reply{.headers = {{"X-Api-Status-Code", "20000000"}}, .body = "{}"};
    // The count becomes 1 and 2 for the pending answers, and the third query falls through to the
    // transcript: with the submit, four requests in all.
    if (++queries < 3) return Reply{.headers = {{"X-Api-Status-Code", "20000001"}}, .body = "{}"};
    return Reply{.headers = {{"X-Api-Status-Code", "20000000"}}, .body = R"({"result":{"text":"  hello  "}})"};
  });
  // The host named here must not be contacted: the account's BaseURL takes precedence, and its
  // trailing slash must not double the one that starts the path.
  const net::Hosts hosts{.volcengine = "http://unused", .task_poll_interval = std::chrono::milliseconds(0)};
  // The blanks and capitals in the model name must not keep it from mapping to the resource id
  // "volc.bigasr.auc" checked below.
  const domain::VoiceAccount account{
      .APIKey = "app:access", .Model = " Seed-ASR-1.0 ", .Language = "en-US", .BaseURL = server.URL() + "/"};
  auto got =
      RecognizeDoubao(Input{.audio = "ABC", .format = "m4a", .hotwords = kNone, .account = account, .hosts = hosts});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "hello");
  const std::vector<Received> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/v3/auc/bigmodel/submit");
  // A key with a colon is sent as an app key and an access key, leaving X-Api-Key empty; a key
  // without one goes whole into X-Api-Key, as the next test checks.
  EXPECT_EQ(reqs[0].Header("X-Api-App-Key"), "app");
  EXPECT_EQ(reqs[0].Header("X-Api-Access-Key"), "access");
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "");
  EXPECT_EQ(reqs[0].Header("X-Api-Resource-Id"), "volc.bigasr.auc");
  // 36 characters is the length of a UUID written with its hyphens. The queries must repeat this
  // id, since their body "{}" says nothing about which task they ask for.
  EXPECT_EQ(reqs[0].Header("X-Api-Request-Id").size(), 36u);
  EXPECT_EQ(
      boost::json::parse(reqs[0].body),
      boost::json::parse(R"({"user":{"uid":"quillnest"},"audio":{"data":"QUJD","format":"m4a","language":"en-US",)"
                         R"("rate":16000,"bits":16,"channel":1},"request":{"model_name":"bigmodel"}})"));
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].target, "/api/v3/auc/bigmodel/query");
    EXPECT_EQ(reqs[i].body, "{}");
    EXPECT_EQ(reqs[i].Header("X-Api-Request-Id"), reqs[0].Header("X-Api-Request-Id"));
  }
}

TEST(RecognizeDoubao, GivesUpAfter45Polls) {
  // The submit gets the pending status as well and must still count as accepted, or the 45 queries
  // would never start.
  HttpServer server([](const Received&) {
    return Reply{.headers = {{"X-Api-Status-Code", "20000001"}}, .body = "{}"};
  });
  const net::Hosts hosts{.volcengine = server.URL(), .task_poll_interval = std::chrono::milliseconds(0)};
  const domain::VoiceAccount account{.APIKey = "single"};
  auto got =
      RecognizeDoubao(Input{.audio = "A", .format = "wav", .hotwords = kNone, .account = account, .hosts = hosts});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "doubao stt: timed out waiting for transcription after 45 polls");
  const std::vector<Received> reqs = server.Requests();
  EXPECT_EQ(reqs.size(), 46u) << "one submit and 45 queries";
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "single");
}

TEST(RecognizeDoubao, StatusTexts) {
  HttpServer server([](const Received& r) {
    // The submit answers without a status header, which must not end the recognition: the errors
    // expected below come from the query.
    if (r.target.ends_with("/submit")) return Reply{.body = "{}"};
    // The account's key comes back as the status code, so each case chooses its status through
    // APIKey.
    const std::string code = r.Header("X-Api-Key");
    return Reply{.headers = {{"X-Api-Status-Code", code}}, .body = R"({"header":{"code":1,"message":" wrong "}})"};
  });
  const net::Hosts hosts{.volcengine = server.URL(), .task_poll_interval = std::chrono::milliseconds(0)};
  // 45000151 and 55000031 have texts of their own, 55000099 gets the general service error and
  // 12345678 the fallback. The provider's " wrong " is trimmed before it is appended.
  const std::pair<std::string, std::string> cases[] = {
      {"45000151", "doubao stt: status 45000151 (incorrect audio format): wrong"},
      {"55000031", "doubao stt: status 55000031 (service busy): wrong"},
      {"55000099", "doubao stt: status 55000099 (service internal error): wrong"},
      {"12345678", "doubao stt: status 12345678 (unexpected status): wrong"},
  };
  for (const auto& [code, text] : cases) {
    const domain::VoiceAccount account{.APIKey = code};
    auto got =
        RecognizeDoubao(Input{.audio = "A", .format = "wav", .hotwords = kNone, .account = account, .hosts = hosts});
    ASSERT_FALSE(got) << code;
    EXPECT_EQ(got.error().Text(), text);
  }
  // An id starting with lower-case "volc." passes through unchanged; the prefix is matched by
  // case, so "VOLC.custom" gets the default just as an empty model does.
  EXPECT_EQ(DoubaoResourceID("volc.custom"), "volc.custom");
  EXPECT_EQ(DoubaoResourceID("VOLC.custom"), "volc.seedasr.auc");
  EXPECT_EQ(DoubaoResourceID(""), "volc.seedasr.auc");
}

}  // namespace
}  // namespace quillnest::voice::stt
