// /health, /ws routing, 405, the cross-origin layer and the not-found answer,
// over real HTTP against the running server (no test page).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "server_fixture.h"

namespace torvex::net::signal::testkit {
namespace {

const std::vector<std::string> kAnswerCors = {"access-control-allow-origin", "access-control-expose-headers"};
const std::vector<std::string> kPreflightCors = {"access-control-allow-headers", "access-control-allow-methods",
                                                 "access-control-allow-origin"};

void expect_answer_cors(const Response& res) {
  EXPECT_EQ(cors_header_names(res), kAnswerCors);
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(res[http::field::access_control_expose_headers], "*");
  EXPECT_EQ(res.count(http::field::vary), 0u);
}

// Every header as "name: value", names in lower case, sorted; the date by its
// name alone.
std::vector<std::string> header_lines(const Response& res) {
  std::vector<std::string> lines;
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    lines.push_back(field.name() == http::field::date ? name : name + ": " + std::string(field.value()));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class ServerWithoutPage : public ::testing::Test {
 protected:
  ScratchDir scratch_;  // an empty working directory: no web folder
  RunningServer server_{local_config()};
};

TEST(Health, BodyIsCompactWithTheNameEscaped) {
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"PC", R"({"app":"torvextv-stream-host","features":["h264","input","datachannel"],"name":"PC","v":1})"},
      {"say \"hi\"\\",
       R"({"app":"torvextv-stream-host","features":["h264","input","datachannel"],"name":"say \"hi\"\\","v":1})"},
      {"tab\there\n",
       R"({"app":"torvextv-stream-host","features":["h264","input","datachannel"],"name":"tab\there\n","v":1})"},
      {"Zo\xC3\xAB \xE2\x9C\x93",
       "{\"app\":\"torvextv-stream-host\",\"features\":[\"h264\",\"input\",\"datachannel\"],"
       "\"name\":\"Zo\xC3\xAB \xE2\x9C\x93\",\"v\":1}"},
      {"", R"({"app":"torvextv-stream-host","features":["h264","input","datachannel"],"name":"","v":1})"},
  };
  ScratchDir scratch;
  for (const auto& c : cases) {
    RunningServer server(local_config(c.name));
    ASSERT_TRUE(server.serving());
    auto res = fetch(server.port(), http::verb::get, "/health");
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    expect_answer_cors(res);
  }
}

TEST_F(ServerWithoutPage, HealthHeadHasTheHeadersButNoBody) {
  auto get = fetch(server_.port(), http::verb::get, "/health");
  auto head = fetch(server_.port(), http::verb::head, "/health");
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size()));
  EXPECT_EQ(head[http::field::content_type], "application/json");
  expect_answer_cors(head);
}

TEST_F(ServerWithoutPage, HealthMatchesItsPathExactlyAndIgnoresTheQuery) {
  EXPECT_EQ(fetch(server_.port(), http::verb::get, "/health?probe=1").result(), http::status::ok);
  for (const char* path : {"/health/", "/Health", "/health.json", "/h%65alth"}) {
    auto res = fetch(server_.port(), http::verb::get, path);
    EXPECT_EQ(res.result(), http::status::not_found) << path;
    EXPECT_EQ(res.body(), "") << path;
    expect_answer_cors(res);
  }
}

TEST_F(ServerWithoutPage, OtherMethodsOnTheRoutesAre405) {
  for (const char* path : {"/health", "/ws"}) {
    for (auto method : {http::verb::post, http::verb::put, http::verb::delete_, http::verb::patch}) {
      auto res = fetch(server_.port(), method, path);
      EXPECT_EQ(res.result(), http::status::method_not_allowed) << path << " " << method;
      EXPECT_EQ(res[http::field::allow], "GET,HEAD");
      EXPECT_EQ(res.body(), "");
      expect_answer_cors(res);
    }
  }
}

TEST_F(ServerWithoutPage, OptionsIsThePreflightAnswerOnEveryCoveredPath) {
  for (const char* path : {"/health", "/ws", "/", "/index.html", "/anything/else"}) {
    for (bool with_origin : {false, true}) {
      std::map<http::field, std::string> headers;
      if (with_origin) {
        headers[http::field::origin] = "http://example.test";
        headers[http::field::access_control_request_method] = "POST";
      }
      auto res = fetch(server_.port(), http::verb::options, path, headers);
      EXPECT_EQ(res.result(), http::status::ok) << path;
      EXPECT_EQ(res.body(), "");
      EXPECT_EQ(cors_header_names(res), kPreflightCors) << path;
      EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
      EXPECT_EQ(res[http::field::access_control_allow_methods], "*");
      EXPECT_EQ(res[http::field::access_control_allow_headers], "*");
      EXPECT_EQ(res.count(http::field::vary), 0u);
      EXPECT_EQ(res.count(http::field::access_control_allow_credentials), 0u);
    }
  }
}

TEST_F(ServerWithoutPage, WithoutTestPageEveryOtherPathIs404) {
  for (auto method : {http::verb::get, http::verb::post}) {
    for (const char* path : {"/", "/index.html", "/app.js"}) {
      auto res = fetch(server_.port(), method, path);
      EXPECT_EQ(res.result(), http::status::not_found) << path;
      EXPECT_EQ(res.body(), "");
      expect_answer_cors(res);
    }
  }
}

TEST_F(ServerWithoutPage, WsRefusalsCarryTheCrossOriginHeaders) {
  // A plain GET (no upgrade headers) fails the endpoint's first check; HEAD
  // reaches the same handler, is refused as not GET, and gets no body.
  struct Case {
    http::verb method;
    http::status status;
    std::string text;
  };
  const Case cases[] = {
      {http::verb::get, http::status::bad_request, "Connection header did not include 'upgrade'"},
      {http::verb::head, http::status::method_not_allowed, "Request method must be `GET`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)));
    auto res = fetch(server_.port(), c.method, "/ws");
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(res.body(), c.method == http::verb::head ? "" : c.text);
    const std::vector<std::string> expected = {
        "access-control-allow-origin: *",
        "access-control-expose-headers: *",
        "content-length: " + std::to_string(c.text.size()),
        "content-type: text/plain; charset=utf-8",
        "date",
    };
    EXPECT_EQ(header_lines(res), expected);
  }
}

TEST_F(ServerWithoutPage, KeepsTheConnectionForSeveralRequests) {
  Client client(server_.port());
  for (int i = 0; i < 3; ++i) {
    auto res = client.send(http::verb::get, "/health");
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_TRUE(res.keep_alive());
  }
  auto last = client.send(http::verb::get, "/health", {{http::field::connection, "close"}});
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(ServerWithoutPage, PipelinedRequestsAreAnsweredInOrder) {
  Client client(server_.port());
  client.write_raw(
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(client.read().result(), http::status::ok);
  EXPECT_EQ(client.read().result(), http::status::not_found);
  EXPECT_EQ(client.read().result(), http::status::method_not_allowed);
}

TEST_F(ServerWithoutPage, UnreadableRequestsAreAnsweredAndTheConnectionCloses) {
  struct Case {
    std::string request;
    http::status status;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nBad Header Without Colon\r\n\r\n", http::status::bad_request},
      {"GET /health HTTP/9\r\n\r\n", http::status::bad_request},
      {"GET /health HTTP/1.1\r\nX-Big: " + std::string(16 * 1024, 'a') + "\r\n\r\n",
       http::status::request_header_fields_too_large},
      {"POST /health HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", http::status::payload_too_large},
  };
  for (const auto& c : cases) {
    Client client(server_.port());
    client.write_raw(c.request);
    auto res = client.read();
    EXPECT_EQ(res.result(), c.status) << c.request.substr(0, 40);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(client.closed_by_peer());
  }
}

TEST_F(ServerWithoutPage, EveryAnswerCarriesADate) {
  auto res = fetch(server_.port(), http::verb::get, "/health");
  EXPECT_TRUE(res[http::field::date].ends_with(" GMT")) << res[http::field::date];
}

}  // namespace
}  // namespace torvex::net::signal::testkit
