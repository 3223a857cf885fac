/*
 * Exercises the HTTP client against two kinds of local server. One is a shared httplib server
 * whose routes are installed once per suite. The others are raw socket servers that send
 * hand-written answers, stall, trickle, reset or record what arrives. Helpers turn results into
 * comparable text, percent-encode query values, build deflate bodies, and check that a transport
 * failure carries the general message followed by a code. The fixture starts the shared server
 * before the first test, then clears proxy variables and sets five-second time-outs before each
 * test. Each test therefore has its own Client, while the server and the two hit counters are
 * shared.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "HttpTestServers.h"
#include "http/KivHttpClient.h"
#include "support/KivStr.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so the elapsed-time bounds in the time-out tests are not thrown off by
// wall-clock changes.
double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Every URL built from a server helper passes through here to become the client's String type.
String U(const std::string& s) { return FromUtf8(s); }

// Gives "<no response>" when the result has no Response, so a failed call shows up as a readable
// mismatch instead of a null dereference.
std::string Body(const THttpResult& r) {
  return r.Response ? ToUtf8(r.Response->ContentString()) : std::string("<no response>");
}

// Every byte other than an ASCII letter or digit becomes %XX in upper-case hex, so a whole URL or
// binary body survives as one query value. For example, "a/b" gives "a%2Fb", byte 0xE4 gives '%',
// Hex[14]='E', Hex[4]='4', that is "%E4", and a NUL byte gives "%00".
std::string Percent(const std::string& s) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (isalnum(c)) {
      r += char(c);
    } else {
      r += '%';
      r += Hex[c >> 4];
      r += Hex[c & 15];
    }
  }
  return r;
}

// The request line holds only the method and the path, without the query. Each header follows as
// "Name: value", and the raw body follows "BODY:", so tests can look for exact substrings of what
// the client sent.
std::string Echo(const httplib::Request& req) {
  std::string out = req.method + " " + req.path + "\n";
  for (const auto& [k, v] : req.headers) out += k + ": " + v + "\n";
  out += "BODY:" + req.body;
  return out;
}

// A zlib stream of Data, or raw deflate data: servers send either as "deflate".
std::string DeflateBytes(const std::string& Data, bool ARaw) {
  z_stream zs{};
  // Negative window bits make zlib write bare deflate data with no header or checksum; positive
  // bits add the zlib wrapper, which is what ARaw selects between.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, ARaw ? -MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus slack leaves enough room for the single Z_FINISH call below to write the
  // whole stream, after which the string is cut to total_out bytes.
  std::string out(deflateBound(&zs, uLong(Data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  zs.avail_in = uInt(Data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Counts hits on /auth. It is atomic because httplib runs handlers on its own threads while the
// test thread reads it; tests set it to zero before the call they measure.
std::atomic<int> GAuthAttempts{0};
// Counts hits on /bare/N. One hit per call shows that a 3xx without a Location was not requested
// again.
std::atomic<int> GBareHits{0};

void AddRoutes(httplib::Server& s) {
  // One echo handler serves several verbs, so a test can check which verb, path, headers and body
  // actually arrived after any redirects.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(Echo(req), "application/x-echo");
  };
  s.Get("/echo", echo);
  s.Post("/echo", echo);
  s.Put("/echo", echo);
  s.Delete("/echo", echo);
  s.Options("/echo", echo);
  s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "application/x-text");
  });
  // The status code comes from the regex capture, so "/status/404" answers 404 with a body, as
  // tests of non-2xx results need.
  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::atoi(req.matches[1].str().c_str());
    res.set_content("status body", "application/x-text");
  });
  // Answers with the relative Location "b", which resolved against "/rel/a" names "/rel/b". It
  // serves GET and POST so the verb can be followed through.
  auto relA = [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "b");
  };
  s.Get("/rel/a", relA);
  s.Post("/rel/a", relA);
  s.Get("/rel/b", echo);
  s.Post("/rel/b", echo);
  // Each hop lowers the number by one until 0 answers "end". "/chain/5" therefore takes exactly
  // five redirects: 5→4→3→2→1→0.
  s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::atoi(req.matches[1].str().c_str());
    if (n == 0) {
      res.set_content("end", "application/x-text");
      return;
    }
    res.status = 302;
    res.set_header("Location", "/chain/" + std::to_string(n - 1));
  });
  // Any status with Location "/ok", so a test chooses which 3xx code it sees.
  s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::atoi(req.matches[1].str().c_str());
    res.set_header("Location", "/ok");
  });
  // Points back at its own path, so a client that follows this status loops until its redirect
  // limit.
  s.Get(R"(/self/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::atoi(req.matches[1].str().c_str());
    res.set_header("Location", req.path);
  });
  s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  // Copies the "to" query value into Location verbatim, so any scheme or malformed address can be
  // offered as a redirect target.
  s.Get("/to-ftp", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.get_param_value("to"));
  });
  // Like the route above but with a body, so a refused redirect can be shown to return this 3xx
  // answer's own content.
  s.Get("/away", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.get_param_value("to"));
    res.set_content("moved", "application/x-text");
  });
  // Sends the chosen status with no Location and no body.
  s.Get(R"(/bare/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    ++GBareHits;
    res.status = std::atoi(req.matches[1].str().c_str());
  });
  s.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(GzipBytes(std::string(5000, 'z') + "end"), "application/x-bin");
  });
  // The "raw" query parameter chooses bare deflate data over the zlib-wrapped form; both decode to
  // the same 5003 bytes.
  s.Get("/deflate", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Encoding", "deflate");
    res.set_content(DeflateBytes(std::string(5000, 'd') + "end", req.has_param("raw")), "application/x-bin");
  });
  // Claims deflate encoding for plain text, so decoding must fail and leave the bytes as received.
  s.Get("/baddeflate", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "deflate");
    res.set_content("this is not deflate", "application/x-bin");
  });
  s.Get("/badgzip", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content("this is not gzip", "application/x-bin");
  });
  // 4 << 20 is 4194304 zero bytes, which compress to a small body; the tests pair it with a 1 MiB
  // inflate limit.
  s.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(GzipBytes(std::string(4 << 20, '\0')), "application/x-bin");
  });
  // Both the body ("b") and the Content-Type ("t") come from the query, which lets the charset
  // table choose each pair.
  s.Get("/ct", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("b"), req.get_param_value("t").c_str());
  });
  // Two Set-Cookie headers in one answer; the cookie test expects both to reach the jar.
  s.Get("/setcookies", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "a=1; Path=/");
    res.set_header("Set-Cookie", "b=2");
    res.set_content("set", "application/x-text");
  });
  // Sets a cookie on the 302 itself, so a test can see whether it travels with the next hop. "to"
  // overrides the default target.
  s.Get("/cookie-redirect", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Set-Cookie", "r=1");
    res.set_header("Location", req.has_param("to") ? req.get_param_value("to") : "/cookie");
  });
  // Replies with the Cookie header exactly as received, empty when none was sent.
  s.Get("/cookie", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie"), "application/x-text");
  });
  // Each attempt counts, and the response depends only on the Authorization header. The Basic
  // challenge's realm matches the realm of the credential stored in ServerAuthentication.
  s.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
    ++GAuthAttempts;
    std::string a = req.get_header_value("Authorization");
    // user:pw and stored:pw2
    if (a == "Basic dXNlcjpwdw==" || a == "Basic c3RvcmVkOnB3Mg==") {
      res.set_content("welcome", "application/x-text");
      return;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"tanvork\"");
    res.set_content("denied", "application/x-text");
  });
  // 206 only when a Range header came, echoing its value after "range:".
  s.Get("/range", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.has_header("Range") ? 206 : 200;
    res.set_content("range:" + req.get_header_value("Range"), "application/x-text");
  });
  s.Get("/acceptranges", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Accept-Ranges", "bytes");
    res.set_content("x", "application/x-text");
  });
  // 2 << 20 is 2097152 bytes, above the 1 MiB ceiling used in the content-size test.
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(2 << 20, 'b'), "application/x-bin");
  });
  s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    // The provider is called with the number of bytes already written: it writes "abc" at offsets
    // 0, 3 and 6, then ends at 9. The result is "abcabcabc", sent chunked without a
    // Content-Length.
    res.set_chunked_content_provider("application/x-text", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 9) {
        sink.done();
        return true;
      }
      return sink.write("abc", 3);
    });
  });
  s.Get("/endless500", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    // Never calls done(), so the body is endless and only a limit on the client's side can end the
    // call.
    res.set_chunked_content_provider("application/x-bin", [](size_t, httplib::DataSink& sink) {
      static const std::string block(65536, 'e');
      return sink.write(block.data(), block.size());
    });
  });
}

class HttpClientTest : public ::testing::Test {
 protected:
  // The routes are installed before Start, so the first request already finds them. Proxy
  // variables are cleared before InitHttpClient and before any server traffic.
  static void SetUpTestSuite() {
    ClearProxyEnvironment();
    InitHttpClient();
    Server = new TLocalHttpServer();
    AddRoutes(Server->Server());
    Server->Start();
  }
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
  }
  // Runs before every test, because some tests set http_proxy or NO_PROXY. Five-second time-outs
  // make a hung call fail rather than block the suite.
  void SetUp() override {
    ClearProxyEnvironment();
    Client.SetConnectionTimeOut(5000);
    Client.SetRecvTimeOut(5000);
  }
  static String Url(const std::string& Path) { return U(Server->Url(Path)); }
  // Passes only when the call throws EHTTPException with exactly this message. Returning normally
  // records a failure; any other exception type escapes to gtest.
  static void ExpectRaises(const std::function<void()>& F, const String& Message) {
    try {
      F();
      ADD_FAILURE() << "no exception, expected " << ToUtf8(Message);
    } catch (const EHTTPException& e) {
      EXPECT_EQ(e.Message(), Message);
    }
  }
  // Shared by all tests of the suite; it lives from SetUpTestSuite until TearDownTestSuite.
  static inline TLocalHttpServer* Server = nullptr;
  THttpClient Client;
};

const String kUnknownError = u"Execution of request terminated with unknown error";

// The general failure text followed by the transport's own cause, " (code) text";
// ACode 0 takes any code.
void ExpectTransportCause(const String& AMessage, int ACode) {
  const std::string m = ToUtf8(AMessage);
  const std::string head = ToUtf8(kUnknownError) + " (";
  // rfind with position 0 is a prefix test: the message must begin with the general text and " (".
  ASSERT_EQ(m.rfind(head, 0), 0u) << m;
  char* end = nullptr;
  // strtol leaves end on the first non-digit. For "... (7) x" the code is 7, end[0] is ')', end[1]
  // is ' ' and end[2] is 'x', so some cause text must follow.
  const long code = std::strtol(m.c_str() + head.size(), &end, 10);
  ASSERT_TRUE(end && end[0] == ')' && end[1] == ' ' && end[2] != 0) << m;
  EXPECT_GT(code, 0) << m;
  // A test passes 0 where the exact code can vary, and then only a positive code is required.
  if (ACode) {
    EXPECT_EQ(code, ACode) << m;
  }
}

// For calls with no error handler: the failure must arrive as a thrown EHTTPException whose
// message has the transport-cause form.
void ExpectTransportFailure(const std::function<void()>& F, int ACode) {
  try {
    F();
    ADD_FAILURE() << "no exception, expected a transport failure";
  } catch (const EHTTPException& e) {
    ExpectTransportCause(e.Message(), ACode);
  }
}

// Reads the request and never answers, until the peer goes.
void Stall(int Fd, const std::string&) {
  // Polls every 50 ms and returns only when recv reports the peer closed or an error. Bytes are
  // read one at a time just to notice the close; no answer is ever sent.
  char c;
  while (true) {
    pollfd p{Fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0 && recv(Fd, &c, 1, 0) <= 0) return;
  }
}

int ClosedPort() {
  // Binds a raw server only to learn a free port, then lets it go, so the returned port has
  // nothing listening while the test runs.
  TRawServer probe([](int, const std::string&) {});
  return probe.Port();  // closed when probe goes away
}

TEST_F(HttpClientTest, UnreachableHostsFailWithTheGeneralMessage) {
  // A label longer than 63 characters is refused by the resolver without any query.
  const std::pair<String, int> urls[] = {{u"http://" + String(64, u'a') + u".invalid/", 0},
                                         {u"http://127.0.0.1:" + IntToStr(ClosedPort()) + u"/", 7}};
  // Each address fails twice. Without a handler the call throws. With OnRequestError set it
  // returns a result with status 0, no Response, and a Request whose LastError is non-zero.
  for (const auto& [url, code] : urls) {
    ExpectTransportFailure([&] { Client.Get(url); }, code);
    THttpClient handled;
    String error;
    handled.OnRequestError = [&](void* Sender, const String& E) {
      // The handler's Sender is the client that made the call.
      EXPECT_EQ(Sender, &handled);
      error = E;
    };
    THttpResult r = handled.Get(url);
    ExpectTransportCause(error, code);
    EXPECT_EQ(r.StatusCode(), 0);
    EXPECT_EQ(r.Response, nullptr);
    ASSERT_NE(r.Request, nullptr);
    EXPECT_NE(r.Request->LastError(), 0);
    EXPECT_EQ(r.Request->LastFailure(), TTransportFailure::Other);
  }
}

TEST_F(HttpClientTest, ErrorStatusesAreResults) {
  // Non-2xx statuses such as 404, 500 and 403 come back as ordinary results with their body, not
  // as exceptions.
  for (int status : {404, 500, 201, 403}) {
    THttpResult r = Client.Get(Url("/status/" + std::to_string(status)));
    EXPECT_EQ(r.StatusCode(), status);
    EXPECT_EQ(Body(r), "status body");
  }
}

TEST_F(HttpClientTest, RelativeRedirectKeepsTheVerb) {
  std::vector<std::pair<int, String>> redirects;
  // Records every announced hop, so the test can check both the status and the absolute URL built
  // from the relative Location.
  Client.OnRequestRedirect = [&](void*, int32_t Status, const String& NewURL) {
    redirects.emplace_back(Status, NewURL);
  };
  // The POST to /rel/a must arrive at /rel/b still as a POST, with its body.
  THttpResult r = Client.Post(Url("/rel/a"), u"payload", hct_UTF8);
  ASSERT_EQ(r.StatusCode(), 200);
  EXPECT_EQ(Body(r).rfind("POST /rel/b\n", 0), 0u) << Body(r);
  EXPECT_NE(Body(r).find("BODY:payload"), std::string::npos);
  ASSERT_EQ(redirects.size(), 1u);
  EXPECT_EQ(redirects[0].first, 302);
  EXPECT_EQ(redirects[0].second, Url("/rel/b"));
}

TEST_F(HttpClientTest, RedirectLimitAndSwitch) {
  // With the default limit of 5, /chain/5 needs exactly five redirects and succeeds, while
  // /chain/6 needs a sixth and throws.
  THttpResult five = Client.Get(Url("/chain/5"));
  EXPECT_EQ(five.StatusCode(), 200);
  EXPECT_EQ(Body(five), "end");
  ExpectRaises([&] { Client.Get(Url("/chain/6")); }, u"Maximum number of redirections (5) exceeded");
  // With a limit of 2, /chain/3 needs three hops and throws. With redirect handling off, the first
  // 302 is returned as the result.
  Client.SetMaxRedirects(2);
  ExpectRaises([&] { Client.Get(Url("/chain/3")); }, u"Maximum number of redirections (2) exceeded");
  Client.SetHandleRedirects(false);
  EXPECT_EQ(Client.Get(Url("/chain/3")).StatusCode(), 302);
}

TEST_F(HttpClientTest, HeadIsNotRedirected) {
  // A HEAD answered with 301 is returned as is, and it has no body.
  THttpResult r = Client.Head(Url("/redirect/301"));
  EXPECT_EQ(r.StatusCode(), 301);
  EXPECT_EQ(r.Response->ContentStream().GetSize(), 0);
}

TEST_F(HttpClientTest, OtherRedirectStatusesNeverLoop) {
  // 308 is followed to /ok, and a 308 pointing at itself runs into the limit. 300, 305 and 306 are
  // returned without being followed, within 30 seconds even though they point at themselves.
  EXPECT_EQ(Client.Get(Url("/redirect/308")).StatusCode(), 200);
  ExpectRaises([&] { Client.Get(Url("/self/308")); }, u"Maximum number of redirections (5) exceeded");
  for (int status : {300, 305, 306}) {
    auto t0 = Clock::now();
    EXPECT_EQ(Client.Get(Url("/self/" + std::to_string(status))).StatusCode(), status);
    EXPECT_LT(SecondsSince(t0), 30.0);
  }
}

// A 304 answers a conditional request, and a 3xx without a Location names no
// way on: both are the answer, asked for once.
TEST_F(HttpClientTest, NotModifiedAndRedirectsWithoutAddressAreAnswers) {
  // Each status, including every followable one, comes back unchanged after exactly one hit,
  // because there is no Location.
  for (int status : {301, 302, 303, 304, 307, 308}) {
    GBareHits = 0;
    THttpResult r = Client.Get(Url("/bare/" + std::to_string(status)));
    EXPECT_EQ(r.StatusCode(), status);
    EXPECT_EQ(GBareHits, 1) << status;
  }
  // A 304 is not followed even when it carries a Location.
  EXPECT_EQ(Client.Get(Url("/self/304")).StatusCode(), 304);
}

// With the option on, a redirect to a loopback, private or link-local address
// is not followed, whether the target is written as an address or resolves to
// one: the call ends with the 3xx answer and says why. Where the call was sent
// first is asked as given, and so is its own host and port again.
TEST_F(HttpClientTest, RedirectsToPrivateAddressesRefusedWhenAsked) {
  // The raw target counts accepted connections, so Accepted() staying 0 proves no refused hop ever
  // connected.
  TRawServer target([](int Fd, const std::string&) {
    TRawServer::SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nreached");
  });
  const std::string port = std::to_string(target.Port());
  Client.SetRefusePrivateRedirects(true);
  std::vector<String> announced;
  Client.OnRequestRedirect = [&](void*, int32_t, const String& NewURL) { announced.push_back(NewURL); };
  // Covers host names in any letter case, another 127/8 address, the short form 127.1, the IPv6
  // loopback, two private ranges and an IPv6 link-local address.
  const std::string refused[] = {"http://localhost:" + port + "/x",  "http://LocalHost:" + port + "/x",
                                 "http://127.0.0.2:" + port + "/x",  "http://127.1:" + port + "/x",
                                 "http://[::1]:" + port + "/x",      "http://10.0.0.1:" + port + "/x",
                                 "http://192.168.0.1:" + port + "/x", "http://[fe80::1]:" + port + "/x"};
  for (const std::string& to : refused) {
    SCOPED_TRACE(to);
    // The whole target is percent-encoded so that it reaches /away as a single "to" value.
    THttpResult r = Client.Get(Url("/away?to=" + Percent(to)));
    ASSERT_NE(r.Response, nullptr);
    EXPECT_EQ(r.StatusCode(), 302);
    EXPECT_EQ(Body(r), "moved");
    EXPECT_EQ(r.Response->GetHeaderValue(u"Location"), U(to));
    // The refusal is reported on the result, not as an error. LastError stays 0 and CurrentURL
    // still names the first server, because no hop was sent.
    EXPECT_TRUE(r.RedirectRefused());
    EXPECT_EQ(r.Request->RedirectRefusal(), THttpRedirectRefusal::PrivateAddress);
    EXPECT_NE(r.Request->RefusedRedirectURL().find(U(":" + port + "/x")), String::npos);
    EXPECT_NE(r.Request->RedirectRefusalText().find(u"private address"), String::npos)
        << ToUtf8(r.Request->RedirectRefusalText());
    EXPECT_EQ(r.Request->CurrentURL().Host(), u"127.0.0.1");
    EXPECT_EQ(r.Request->LastError(), 0);
  }
  EXPECT_EQ(target.Accepted(), 0);
  // OnRequestRedirect still fires once for each refused hop, so the count equals the eight refused
  // targets.
  EXPECT_EQ(announced.size(), std::size(refused));

  // A first request straight to loopback is sent, since this option judges only redirect targets.
  EXPECT_EQ(Body(Client.Get(U(target.Url("/")))), "reached");
  EXPECT_EQ(target.Accepted(), 1);
  THttpResult own = Client.Get(Url("/rel/a"));
  EXPECT_EQ(own.StatusCode(), 200);
  EXPECT_FALSE(own.RedirectRefused());
  // A refused hop in a chain after a followed one ends there too.
  THttpResult chained = Client.Get(Url("/chain/1"));
  EXPECT_EQ(Body(chained), "end");

  // Off by default: followed.
  THttpClient plain;
  THttpResult followed = plain.Get(Url("/away?to=" + Percent("http://localhost:" + port + "/x")));
  EXPECT_EQ(Body(followed), "reached");
  EXPECT_FALSE(followed.RedirectRefused());
  EXPECT_EQ(target.Accepted(), 2);
}

TEST_F(HttpClientTest, PrivateAddressTable) {
  // Each case pairs a host text with whether IsPrivateHost must call it private.
  struct Case {
    const char16_t* Host;
    bool Private;
  };
  const Case cases[] = {
      {u"127.0.0.1", true},   {u"127.255.255.254", true}, {u"10.1.2.3", true},     {u"172.16.0.1", true},
      {u"172.31.255.255", true}, {u"172.15.255.255", false}, {u"172.32.0.0", false}, {u"192.168.1.1", true},
      {u"192.169.0.1", false}, {u"169.254.169.254", true}, {u"169.255.0.1", false}, {u"0.0.0.0", true},
      {u"8.8.8.8", false},     {u"127.1", true},           {u"2130706433", true},   {u"0x7f.1", true},
      {u"::1", true},          {u"[::1]", true},           {u"::", true},           {u"fc00::1", true},
      {u"fdff:ffff::1", true}, {u"fe80::1%eth0", true},    {u"febf::1", true},      {u"fec0::1", false},
      {u"::ffff:10.0.0.1", true}, {u"::ffff:8.8.8.8", false}, {u"2001:db8::1", false},
      {u"example.com", false}, {u"localhost", false},      {u"", false},
      // Shared (carrier-grade NAT) addresses count too.
      {u"100.64.0.1", true},   {u"100.127.255.255", true}, {u"100.63.255.255", false}, {u"100.128.0.0", false},
      {u"::ffff:100.64.0.1", true},
  };
  // The names "localhost" and "example.com", and the empty string, are not private here; names are
  // left to IsLocalHostName.
  for (const Case& c : cases) EXPECT_EQ(IsPrivateHost(c.Host), c.Private) << ToUtf8(c.Host);
  // Matches "localhost" in any case, with a trailing dot or as the last label of a longer name,
  // but not as a mere suffix without a dot or as the first label of another domain.
  EXPECT_TRUE(IsLocalHostName(u"localhost"));
  EXPECT_TRUE(IsLocalHostName(u"LOCALHOST."));
  EXPECT_TRUE(IsLocalHostName(u"a.b.localhost"));
  EXPECT_FALSE(IsLocalHostName(u"notlocalhost"));
  EXPECT_FALSE(IsLocalHostName(u"localhost.example"));
}

// With every request checked, the first one is refused too, by its text or
// by the address its name resolves to as the socket connects; the cause says so.
TEST_F(HttpClientTest, PrivateAddressesRefusedForEveryRequestWhenAsked) {
  TRawServer target([](int Fd, const std::string&) {
    TRawServer::SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nreached");
  });
  const std::string port = std::to_string(target.Port());
  THttpClient guarded;
  guarded.SetRefusePrivateAddresses(true);
  // The direct loopback address, the name localhost, the short form and an IPv4-mapped IPv6
  // literal must all be refused before a connection is made.
  for (const std::string& url : {target.Url("/"), "http://localhost:" + port + "/", "http://127.1:" + port + "/",
                                 "http://[::ffff:127.0.0.1]:" + port + "/"}) {
    SCOPED_TRACE(url);
    try {
      guarded.Get(U(url));
      ADD_FAILURE() << "sent";
    } catch (const EHTTPException& e) {
      // The exception carries the PrivateAddress cause, and its message names the reason.
      EXPECT_EQ(e.Cause(), THttpFailureCause::PrivateAddress) << ToUtf8(e.Message());
      EXPECT_NE(e.Message().find(u"private address"), String::npos) << ToUtf8(e.Message());
    }
  }
  // No form got through: the target never accepted a connection.
  EXPECT_EQ(target.Accepted(), 0);
  // With the option off, the same server is reached, which shows that the refusal came from the
  // option alone.
  guarded.SetRefusePrivateAddresses(false);
  EXPECT_EQ(Body(guarded.Get(U(target.Url("/")))), "reached");
}

// The whole call has a limit of its own: a body that keeps dripping, never
// silent long enough for the receive time-out, ends there.
TEST_F(HttpClientTest, TotalTimeOutEndsADrippingBody) {
  TRawServer drip([](int Fd, const std::string&) {
    // Promises 100000 bytes but sends one byte every 25 ms for at most 400 bytes, about ten
    // seconds. No gap comes near the five-second receive limit, so only the 700 ms total limit can
    // end the call.
    if (!TRawServer::SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (!TRawServer::SendAll(Fd, "x")) return;
    }
  });
  Client.SetRecvTimeOut(5000);
  Client.SetTotalTimeOut(700);
  auto t0 = Clock::now();
  try {
    Client.Get(U(drip.Url("/")));
    ADD_FAILURE() << "no time-out";
  } catch (const EHTTPException& e) {
    // The cause is Timeout and the message names the overall limit; ending within 5 s shows that
    // it did not wait for the body.
    EXPECT_EQ(e.Cause(), THttpFailureCause::Timeout) << ToUtf8(e.Message());
    EXPECT_NE(e.Message().find(u"overall time limit"), String::npos) << ToUtf8(e.Message());
  }
  EXPECT_LT(SecondsSince(t0), 5.0);
  // Each call has the whole limit again.
  EXPECT_EQ(Client.Get(Url("/ok")).StatusCode(), 200);
  // Sets the total time-out back to 0 on this client.
  Client.SetTotalTimeOut(0);
}

TEST_F(HttpClientTest, PerCallHeadersReplaceDefaultsForOneCall) {
  // These headers apply to this one call. The User-Agent replaces the default, while the other
  // default headers (Accept, Accept-Encoding, Accept-Language) are still sent.
  THttpHeaders headers(u"User-Agent", u"BookBot/1.0");
  THttpResult r = Client.Get(Url("/echo"), nullptr, &headers);
  std::string echo = Body(r);
  EXPECT_NE(echo.find("User-Agent: BookBot/1.0\n"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("Firefox"), std::string::npos);
  EXPECT_NE(echo.find("Accept: text/html\n"), std::string::npos);
  EXPECT_NE(echo.find("Accept-Encoding: gzip, deflate\n"), std::string::npos);
  EXPECT_NE(echo.find("Accept-Language: zh-cn,zh;q=0.8,en-us;q=0.5,en;q=0.3\n"), std::string::npos);
  // A later call without per-call headers sends the default User-Agent again.
  THttpResult plain = Client.Get(Url("/echo"));
  EXPECT_NE(Body(plain).find("User-Agent: Mozilla/5.0 (Windows NT 5.1; rv:12.0) Gecko/20100101 Firefox/12.0\n"),
            std::string::npos);
  // Line breaks in a header value never start a header of their own.
  THttpHeaders injected(u"User-Agent", u"a\r\nX-Injected: 1");
  // The CR LF inside the value must not produce a separate "X-Injected" line in what the server
  // received.
  EXPECT_EQ(Body(Client.Get(Url("/echo"), nullptr, &injected)).find("\nX-Injected"), std::string::npos);
  // A header without a name cannot be added.
  THttpHeaders nameless;
  // ": value" gives a header with an empty name. Adding it makes the call throw with "Error adding
  // header" and code 12004 before anything is sent.
  nameless.SetText(u": value");
  try {
    Client.Get(Url("/echo"), nullptr, &nameless);
    ADD_FAILURE() << "a nameless header was sent";
  } catch (const EHTTPException& e) {
    EXPECT_EQ(e.Message().rfind(u"Error adding header: (12004) ", 0), 0u) << ToUtf8(e.Message());
  }
}

TEST_F(HttpClientTest, ConnectTimeOutIsHonoured) {
  TBlackholePort hole;
  Client.SetConnectionTimeOut(500);
  auto t0 = Clock::now();
  // Must fail with code 28. Taking at least 0.3 s shows the 500 ms limit was waited out rather
  // than failing at once; under 10 s shows the limit was applied.
  ExpectTransportFailure([&] { Client.Get(U("http://127.0.0.1:" + std::to_string(hole.Port()) + "/")); }, 28);
  double s = SecondsSince(t0);
  EXPECT_GE(s, 0.3);
  EXPECT_LT(s, 10.0);
}

// A cancel from another thread ends a call that waits for an answer that
// never comes, long before the receive time-out; a flag never set changes nothing.
TEST_F(HttpClientTest, CancelFlagEndsAWaitForAnAnswer) {
  TRawServer stall(Stall);
  std::atomic<bool> cancel{false};
  Client.SetRecvTimeOut(30000);
  // The client keeps this pointer and checks the flag while it waits. The 30 s receive limit is
  // far beyond the 300 ms at which the other thread sets it.
  Client.SetCancelFlag(&cancel);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  auto t0 = Clock::now();
  // The cancelled call fails with code 42, long before the receive time-out.
  ExpectTransportFailure([&] { Client.Get(U(stall.Url("/"))); }, 42);
  EXPECT_LT(SecondsSince(t0), 10.0);
  canceller.join();

  std::atomic<bool> idle{false};
  // A flag that is never set leaves a normal call unchanged. Clearing the pointer afterwards
  // detaches the client from these local atomics before they go out of scope.
  Client.SetCancelFlag(&idle);
  EXPECT_EQ(Client.Get(Url("/ok")).StatusCode(), 200);
  Client.SetCancelFlag(nullptr);
}

TEST_F(HttpClientTest, ReceiveTimeOutEndsStallsAndTrickles) {
  TRawServer stall(Stall);
  // Sends a header promising 100000000 bytes, then one byte every 20 ms until the peer goes, so no
  // gap reaches the 400 ms receive limit.
  TRawServer trickle([](int Fd, const std::string&) {
    TRawServer::SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
    while (TRawServer::SendAll(Fd, "x")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  Client.SetRecvTimeOut(400);

  auto t0 = Clock::now();
  // Stall never answers, so the receive limit ends the call with code 28 within 10 s.
  ExpectTransportFailure([&] { Client.Get(U(stall.Url("/"))); }, 28);
  EXPECT_LT(SecondsSince(t0), 10.0);

  // A quick start earns no licence to stall for long afterwards.
  TRawServer burst([](int Fd, const std::string&) {
    // Sends 300000 body bytes at once and then nothing, while still reading so the connection
    // stays open. The client must time out after the burst instead of waiting for the rest.
    TRawServer::SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" +
                                std::string(300000, 'q'));
    char c;
    while (recv(Fd, &c, 1, 0) > 0) {
    }
  });
  t0 = Clock::now();
  try {
    Client.Get(U(burst.Url("/")));
    ADD_FAILURE() << "a stalled body was taken as complete";
  } catch (const EHTTPException& e) {
    EXPECT_EQ(e.Message().rfind(u"Error reading data: (28) ", 0), 0u) << ToUtf8(e.Message());
  }
  EXPECT_LT(SecondsSince(t0), 10.0);

  t0 = Clock::now();
  try {
    // The test requires the trickled body to end with "Error reading data: (28)" within 10 s, even
    // though bytes keep arriving every 20 ms.
    Client.Get(U(trickle.Url("/")));
    ADD_FAILURE() << "a trickled body was taken as complete";
  } catch (const EHTTPException& e) {
    EXPECT_EQ(e.Message().rfind(u"Error reading data: (28) ", 0), 0u) << ToUtf8(e.Message());
  }
  EXPECT_LT(SecondsSince(t0), 10.0);
}

TEST_F(HttpClientTest, MalformedAndResetAnswersFail) {
  TRawServer malformed([](int Fd, const std::string&) {
    // The status line is not HTTP, so the call must fail with any transport code.
    TRawServer::SendAll(Fd, "HTXP/9 banana\r\n\r\n");
  });
  TRawServer reset([](int Fd, const std::string&) {
    // Linger on with a zero timeout makes closing the socket send a reset instead of an orderly
    // close.
    linger l{1, 0};
    setsockopt(Fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  });
  TRawServer cut([](int Fd, const std::string&) {
    // "only a part" is 11 of the promised 100 bytes before the connection ends, so the call fails
    // with "Error reading data: (18)".
    TRawServer::SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
  });
  ExpectTransportFailure([&] { Client.Get(U(malformed.Url("/"))); }, 0);
  ExpectTransportFailure([&] { Client.Get(U(reset.Url("/"))); }, 0);
  try {
    Client.Get(U(cut.Url("/")));
    ADD_FAILURE() << "a cut body was taken as complete";
  } catch (const EHTTPException& e) {
    EXPECT_EQ(e.Message().rfind(u"Error reading data: (18) ", 0), 0u) << ToUtf8(e.Message());
  }
}

// Only the first line of a header block is its status line; a header that
// merely starts with "HTTP/" changes nothing. A 1xx block is followed by the real one.
TEST_F(HttpClientTest, HeaderLinesThatLookLikeStatusLines) {
  struct Case {
    std::string Answer;
    int Status;
    const char16_t* Header;  // the value of the header named like a status line
  };
  // The third answer is a 100 Continue block followed by the final 404 block, and each block has
  // its own header named like a status line.
  const Case cases[] = {
      {"HTTP/1.1 503 Service Unavailable\r\nHTTP/x: 200\r\nContent-Length: 0\r\n\r\n", 503, u"200"},
      {"HTTP/1.1 503 Service Unavailable\r\nHTTP/9: x\r\nContent-Length: 0\r\n\r\n", 503, u"x"},
      {"HTTP/1.1 100 Continue\r\nHTTP/x: 200\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nHTTP/1.1: 200 OK\r\nContent-Length: 0\r\n\r\n",
       404, u"200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Answer);
    TRawServer server([&c](int Fd, const std::string&) { TRawServer::SendAll(Fd, c.Answer); });
    THttpResult r = Client.Get(U(server.Url("/")));
    EXPECT_EQ(r.StatusCode(), c.Status);
    ASSERT_NE(r.Response, nullptr);
    const String header = r.Response->Header();
    // Header() holds only the final block, beginning with its status line; for the third case that
    // is the 404, not the 100.
    EXPECT_EQ(header.rfind(u"HTTP/1.1 " + IntToStr(c.Status) + u" ", 0), 0u) << ToUtf8(header);
    // Picks the header name for each case: "HTTP/1.1" in the 404 case, "HTTP/9" when the value is
    // "x", and "HTTP/x" otherwise.
    const String name = c.Status == 404 ? u"HTTP/1.1" : (c.Header[0] == u'x' ? u"HTTP/9" : u"HTTP/x");
    EXPECT_EQ(r.Response->GetHeaderValue(name), c.Header);
    EXPECT_EQ(r.Response->ContentLength(), 0);
  }
}

TEST_F(HttpClientTest, EndlessHeadersAreRefused) {
  TRawServer server([](int Fd, const std::string&) {
    if (!TRawServer::SendAll(Fd, "HTTP/1.1 200 OK\r\n")) return;
    // Sends 1000-byte header lines with no end of the header block, so only a limit in the client
    // can stop the read.
    const std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    while (TRawServer::SendAll(Fd, line)) {
    }
  });
  auto t0 = Clock::now();
  // Any transport code is accepted, but the call must end within 30 s.
  ExpectTransportFailure([&] { Client.Get(U(server.Url("/"))); }, 0);
  EXPECT_LT(SecondsSince(t0), 30.0);
}

TEST_F(HttpClientTest, StatusOnlyReadsNoBody) {
  // /endless500 never finishes its body, so returning with status 500 within 30 s shows the body
  // is not read.
  Client.SetStatusOnly(true);
  auto t0 = Clock::now();
  THttpResult endless = Client.Get(Url("/endless500"));
  EXPECT_EQ(endless.StatusCode(), 500);
  EXPECT_LT(SecondsSince(t0), 30.0);
  THttpResult ok = Client.Get(Url("/ok"));
  EXPECT_EQ(ok.StatusCode(), 200);
  // No body is stored, yet ContentLength still reports the 5 from the Content-Length header.
  EXPECT_EQ(ok.Response->ContentStream().GetSize(), 0);
  EXPECT_EQ(ok.Response->ContentLength(), 5);
}

TEST_F(HttpClientTest, RequestAndResponseQueries) {
  THttpResult r = Client.Get(Url("/ok"));
  THttpRequest& req = *r.Request;
  // The header lookup ignores letter case: "user-agent" finds the User-Agent header that was sent.
  EXPECT_EQ(req.GetHeaderValue(u"user-agent"),
            u"Mozilla/5.0 (Windows NT 5.1; rv:12.0) Gecko/20100101 Firefox/12.0");
  // Headers() is the full request text, starting with the request line.
  EXPECT_EQ(req.Headers().rfind(u"GET /ok HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(req.Headers().find(u"\r\nAccept: text/html\r\n"), String::npos);
  // RemoveHeader returns false for a header that was never there; after a true return, the header
  // reads as empty.
  EXPECT_FALSE(req.RemoveHeader(u"X-None"));
  EXPECT_TRUE(req.RemoveHeader(u"Accept"));
  EXPECT_EQ(req.GetHeaderValue(u"Accept"), u"");
  EXPECT_EQ(r.Response->Version(), hpv_HTTP_1_1);
  EXPECT_EQ(r.Response->ContentLength(), 5);
  EXPECT_EQ(r.Response->Header().rfind(u"HTTP/1.1 200 OK\r\n", 0), 0u);
  // HeaderSize equals the length of the response header text.
  EXPECT_EQ(r.Response->HeaderSize(), int64_t(r.Response->Header().size()));

  TMemoryStream source("skip" + AnsiEncode(u"书源"));
  // Position 4 skips "skip". Only the rest is sent, SourceString decodes it back to the original
  // text, and the stream's position is left at 4 afterwards.
  source.SetPosition(4);
  THttpResult put = Client.Put(Url("/echo"), &source);
  EXPECT_EQ(put.Request->SourceString(), u"书源");
  EXPECT_EQ(source.Position(), 4);
}

TEST_F(HttpClientTest, PostFileSendsTheFile) {
  // mkstemp replaces the XXXXXX and opens a new file.
  char name[] = "/tmp/tanvork-post-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // 10 + 70000 bytes, so the file's content is sent in more than one piece.
  const std::string content = "file body\n" + std::string(70000, 'f');
  ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
  close(fd);
  THttpResult r = Client.PostFile(Url("/echo"), FromUtf8(name));
  std::string echo = r.Response->ContentStream().Data();
  // Everything after "BODY:" in the echo must equal the file's content.
  EXPECT_EQ(echo.substr(echo.find("BODY:") + 5), content);
  unlink(name);
  // The file was just unlinked, so posting the same name throws.
  EXPECT_THROW(Client.PostFile(Url("/echo"), FromUtf8(name)), EHTTPException);
}

TEST_F(HttpClientTest, PostAndPutBodies) {
  // An empty POST body still echoes "BODY:" as the last text, with nothing after it.
  std::string empty = Body((Client.Post(Url("/echo"), u"", hct_UTF8)));
  EXPECT_NE(empty.find("BODY:"), std::string::npos);
  EXPECT_EQ(empty.substr(empty.find("BODY:")), "BODY:");

  THttpResult utf8 = Client.Post(Url("/echo"), u"书源", hct_UTF8);
  EXPECT_NE(Body(utf8).find("BODY:书源"), std::string::npos);
  // With hct_GBK the text goes out as the same bytes that AnsiEncode gives, which the raw echo is
  // compared against.
  THttpResult gbk = Client.Post(Url("/echo"), u"书源", hct_GBK);
  std::string raw = gbk.Response->ContentStream().Data();
  EXPECT_NE(raw.find("BODY:" + AnsiEncode(u"书源")), std::string::npos);

  // A large stream goes in several chunks and its position is kept.
  std::string big(200000, 'p');
  big += "tail";
  // After "skip", 200000 'p' bytes plus "tail" make 200004 bytes. The echo must show that exact
  // Content-Length and body, and the stream must be back at position 4.
  TMemoryStream source("skip" + big);
  source.SetPosition(4);
  THttpResult put = Client.Put(Url("/echo"), &source);
  std::string echo = put.Response->ContentStream().Data();
  EXPECT_EQ(echo.rfind("PUT /echo\n", 0), 0u);
  EXPECT_NE(echo.find("Content-Length: " + std::to_string(big.size()) + "\n"), std::string::npos);
  EXPECT_EQ(echo.substr(echo.find("BODY:") + 5), big);
  EXPECT_EQ(source.Position(), 4);
}

TEST_F(HttpClientTest, OtherVerbs) {
  // The extra parentheses only wrap the result; the echo must begin with each verb and the path.
  EXPECT_EQ(Body((Client.Delete(Url("/echo")))).rfind("DELETE /echo", 0), 0u);
  EXPECT_EQ(Body((Client.Options(Url("/echo")))).rfind("OPTIONS /echo", 0), 0u);
}

TEST_F(HttpClientTest, RangesAndDownloadResume) {
  // A raw server, so that no library answers the Range on its own.
  TRawServer server([](int Fd, const std::string& Head) {
    // The path is the text between the first and second spaces of the request line.
    std::string path = Head.substr(Head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string answer;
    if (path == "/plain") {
      answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
    } else if (path == "/accept" || path == "/none") {
      answer = "HTTP/1.1 200 OK\r\nAccept-Ranges: " + std::string(path == "/none" ? "none" : "bytes") +
               "\r\nContent-Length: 1\r\n\r\nx";
    } else {
      size_t r = Head.find("\r\nRange: ");
      // r + 9 skips the CR LF and "Range: " (9 characters). The value runs to the next CR LF; with
      // no Range header it is empty.
      std::string range = r == std::string::npos ? "" : Head.substr(r + 9, Head.find("\r\n", r + 2) - r - 9);
      std::string body = "range:" + range;
      answer = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    TRawServer::SendAll(Fd, answer);
  });
  THttpHeaders headers;
  // (100, -1) gives an open-ended "bytes=100-", and the Range value sent is also stored in the
  // passed headers.
  THttpResult open = Client.GetRange(U(server.Url("/r")), 100, -1, nullptr, &headers);
  EXPECT_EQ(open.StatusCode(), 206);
  EXPECT_EQ(Body(open), "range:bytes=100-");
  EXPECT_EQ(headers.GetHaderItem(u"Range"), u"bytes=100-");
  // (0, 99) gives "bytes=0-99", and (-1, 500) gives the suffix form "bytes=-500".
  EXPECT_EQ(Body(Client.GetRange(U(server.Url("/r")), 0, 99)), "range:bytes=0-99");
  EXPECT_EQ(Body(Client.GetRange(U(server.Url("/r")), -1, 500)), "range:bytes=-500");

  // Resume counts as possible after a 206 or an "Accept-Ranges: bytes" header, but not after
  // "Accept-Ranges: none" or a plain 200 without one.
  EXPECT_TRUE(Client.CheckDownloadResume(U(server.Url("/r"))));
  EXPECT_TRUE(Client.CheckDownloadResume(U(server.Url("/accept"))));
  EXPECT_FALSE(Client.CheckDownloadResume(U(server.Url("/none"))));
  EXPECT_FALSE(Client.CheckDownloadResume(U(server.Url("/plain"))));
}

TEST_F(HttpClientTest, GzipValidBrokenAndBounded) {
  THttpResult good = Client.Get(Url("/gzip"));
  EXPECT_TRUE(good.Response->IsGZip());
  EXPECT_EQ(good.Response->ContentStream().Data(), std::string(5000, 'z') + "end");
  // RawDataSize is the compressed size as received, not the 5003 decoded bytes.
  EXPECT_EQ(good.Response->RawDataSize(), int64_t(GzipBytes(std::string(5000, 'z') + "end").size()));

  THttpResult bad = Client.Get(Url("/badgzip"));
  EXPECT_TRUE(bad.Response->IsGZip());
  // A body that is not valid gzip is kept exactly as received, and DecodeError explains why.
  EXPECT_EQ(bad.Response->ContentStream().Data(), "this is not gzip");
  EXPECT_FALSE(bad.Response->DecodeError().empty());

  // The 4 MiB bomb exceeds the 1 MiB inflate cap, so its body stays compressed, the same size as
  // the received data, and the error names the cap.
  Client.SetMaxInflateSize(1 << 20);
  THttpResult bomb = Client.Get(Url("/bomb"));
  EXPECT_TRUE(bomb.Response->IsGZip());
  EXPECT_EQ(bomb.Response->ContentStream().GetSize(), bomb.Response->RawDataSize());
  EXPECT_NE(bomb.Response->DecodeError().find(u"inflates beyond"), String::npos);
}

// "deflate" is advertised, so it is decoded: the zlib stream of the
// standard and the raw data some servers send; broken data stays as received.
TEST_F(HttpClientTest, DeflateBodiesAreDecodedInBothForms) {
  // The client advertises deflate in its Accept-Encoding, which is the reason it must decode both
  // forms.
  EXPECT_NE(Client.AcceptEncoding().find(u"deflate"), String::npos);
  for (const char* path : {"/deflate", "/deflate?raw=1"}) {
    SCOPED_TRACE(path);
    THttpResult r = Client.Get(Url(path));
    EXPECT_EQ(r.Response->ContentStream().Data(), std::string(5000, 'd') + "end");
    EXPECT_TRUE(r.Response->DecodeError().empty()) << ToUtf8(r.Response->DecodeError());
    // A deflate body is not marked as gzip.
    EXPECT_FALSE(r.Response->IsGZip());
  }
  THttpResult bad = Client.Get(Url("/baddeflate"));
  EXPECT_EQ(bad.Response->ContentStream().Data(), "this is not deflate");
  EXPECT_NE(bad.Response->DecodeError().find(u"deflate"), String::npos);
  // 1000 bytes is below the 5003 that /deflate inflates to, so decoding stops with the "inflates
  // beyond" error.
  Client.SetMaxInflateSize(1000);
  THttpResult bounded = Client.Get(Url("/deflate"));
  EXPECT_NE(bounded.Response->DecodeError().find(u"inflates beyond"), String::npos);
}

TEST_F(HttpClientTest, CharsetFromHeaderBodyAndOctetStream) {
  struct Case {
    std::string Type, Body;
    THttpCharsetType CharSet;
    const char16_t* CharSetText;
    const char16_t* Text;
  };
  // A charset in the Content-Type wins, and ContentCharSet keeps its text as written, quotes
  // included. octet-stream maps to ISO-8859-1 with the text "octet-stream". Without a header
  // charset, a meta tag in the body decides and the header text is empty. Bad UTF-8 must decode to
  // an empty string. The UTF-16 body must give "ab", ending at its zero unit.
  const Case cases[] = {
      {"text/html; charset=GBK", AnsiEncode(u"中文"), hct_GBK, u"GBK", u"中文"},
      {"text/html; charset=\"utf-8\"", "\xe4\xb8\xad", hct_UTF8, u"\"utf-8\"", u"中"},
      {"application/octet-stream", "abc", hct_ISO8859_1, u"octet-stream", u"abc"},
      {"text/html", "<meta charset=gb2312>" + AnsiEncode(u"书"), hct_GB2312, u"", nullptr},
      {"text/html", "<meta Charset=\"big5\">", hct_BIG5, u"", nullptr},
      {"text/html", "bad utf-8 \xff", hct_UTF8, u"", u""},
      {"application/x-text; charset=utf-16", std::string("a\0b\0\0\0c\0", 8), hct_UTF16, u"utf-16", u"ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type + " / " + c.Body);
    // Percent turns the NUL bytes of the UTF-16 case into %00, so binary bodies survive the query.
    THttpResult r = Client.Get(Url("/ct?t=" + Percent(c.Type) + "&b=" + Percent(c.Body)));
    ASSERT_EQ(r.StatusCode(), 200);
    EXPECT_EQ(r.Response->CharSet(), c.CharSet);
    EXPECT_EQ(r.Response->ContentCharSet(), c.CharSetText);
    // A null Text marks cases where only the charset is checked.
    if (c.Text) {
      EXPECT_EQ(r.Response->ContentString(), c.Text);
    }
  }
}

TEST_F(HttpClientTest, DefaultCharsetAndRawDecoding) {
  const std::string gbk = AnsiEncode(u"书源");
  // The Content-Type carries no charset and the body has no meta tag, so the client's default of
  // GBK decides.
  Client.SetDefautlCharset(hct_GBK);
  THttpResult r = Client.Get(Url("/ct?t=application%2Fx-text&b=" + Percent(gbk)));
  EXPECT_EQ(r.Response->CharSet(), hct_GBK);
  EXPECT_EQ(r.Response->ContentString(), u"书源");
  Client.SetAutoDecodeStr(false);
  THttpResult raw = Client.Get(Url("/ok"));  // "hello": two whole UTF-16LE units
  // With decoding off, the bytes are read as UTF-16LE pairs: 'h' (0x68) and 'e' (0x65) give
  // 0x6568, and "ll" gives 0x6C6C. The odd last byte 'o' does not form a unit.
  EXPECT_EQ(raw.Response->ContentString(), String({char16_t(0x6568), char16_t(0x6C6C)}));
}

TEST_F(HttpClientTest, CookiesStoredAndSentBack) {
  THttpResult set = Client.Get(Url("/setcookies"));
  // Both cookies are in the client's jar, and the response itself lists them too.
  EXPECT_EQ(Client.CookieMgr().Count(), 2);
  EXPECT_EQ(set.Response->Cookies().Count(), 2);
  THttpResult back = Client.Get(Url("/cookie"));
  EXPECT_EQ(Body(back).rfind("a=1; b=2;", 0), 0u) << Body(back);
  // A cookie set by a redirect goes with the next hop.
  THttpClient fresh;
  // A fresh client with an empty jar shows that the r=1 received on the 302 was sent on the next
  // hop.
  EXPECT_EQ(Body(fresh.Get(Url("/cookie-redirect"))).rfind("r=1;", 0), 0u);
  Client.SetAllowCookies(false);
  // With cookies off, the jar is not sent and /cookie echoes nothing.
  EXPECT_EQ(Body((Client.Get(Url("/cookie")))), "");
}

// One answer's cookies are bounded however many it sets.
TEST_F(HttpClientTest, ThousandsOfCookiesInOneAnswerKeepFifty) {
  TRawServer server([](int Fd, const std::string&) {
    std::string answer = "HTTP/1.1 200 OK\r\n";
    // 2000 cookies of the form cN=20 'v' characters in one header block.
    for (int i = 0; i < 2000; ++i) answer += "Set-Cookie: c" + std::to_string(i) + "=" + std::string(20, 'v') + "\r\n";
    TRawServer::SendAll(Fd, answer + "Content-Length: 0\r\n\r\n");
  });
  THttpResult r = Client.Get(U(server.Url("/")));
  EXPECT_EQ(r.StatusCode(), 200);
  // The jar keeps only kMaxPerAnswer cookies from one answer.
  EXPECT_EQ(Client.CookieMgr().Count(), TCookieManager::kMaxPerAnswer);
  const String sent = Client.CookieMgr().GetCookies(TURI{U(server.Url("/"))});
  // The first ones set are kept: c0 through c49, but not c50.
  EXPECT_EQ(sent.rfind(u"c0=", 0), 0u);
  EXPECT_NE(sent.find(u"c49="), String::npos);
  EXPECT_EQ(sent.find(u"c50="), String::npos);
  // The jar's own clearing starts the next caller afresh.
  Client.CookieMgr().Clear();
  // After Clear, the next request sends no Cookie header.
  EXPECT_EQ(Body(Client.Get(Url("/cookie"))), "");
}

TEST_F(HttpClientTest, ServerAuthentication) {
  struct Case {
    std::string UserInfo;
    const char16_t* StoredPassword;  // for the stored user, none when null
    int Status;
    int Attempts;
  };
  const Case cases[] = {
      {"", nullptr, 401, 1},          // nobody to ask: the 401 itself
      {"user:pw@", nullptr, 200, 2},  // the address's own user
      {"user:bad@", nullptr, 401, 2}, // a second 401 ends it
      {"", u"pw2", 200, 2},           // a stored credential
      {"", u"bad", 401, 2},
      {"user:pw@", u"bad", 200, 3},   // stored ones first, then the address's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.UserInfo + (c.StoredPassword ? " stored " + ToUtf8(c.StoredPassword) : ""));
    THttpClient client;
    // The stored credential names the same realm and host as the server's challenge.
    if (c.StoredPassword)
      client.CredentialsStorage().Add(
          TCredential::Create(att_Server, u"tanvork", u"http://127.0.0.1/", u"stored", c.StoredPassword));
    GAuthAttempts = 0;
    std::string url = Server->Url("/auth");
    url.insert(url.find("//") + 2, c.UserInfo);
    THttpResult r = client.Get(U(url));
    EXPECT_EQ(r.StatusCode(), c.Status);
    // Attempts counts the requests /auth saw: one when nobody asks again, two when one credential
    // is tried, three when the stored one fails before the address's own.
    EXPECT_EQ(GAuthAttempts, c.Attempts);
  }
}

// Digest needs a second round trip, which curl makes inside one pass.
TEST_F(HttpClientTest, DigestAuthentication) {
  std::atomic<int> challenged{0}, answered{0};
  // Loops over requests on one kept-alive connection. The loop ends when ReadHead returns an empty
  // head.
  TRawServer server([&](int Fd, const std::string& Head) {
    std::string head = Head;
    while (!head.empty()) {
      // Only a Digest Authorization for "user" that carries a response field counts as an answer;
      // anything else is challenged.
      if (head.find("\r\nAuthorization: Digest username=\"user\"") != std::string::npos &&
          head.find("response=\"") != std::string::npos) {
        ++answered;
        TRawServer::SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nwelcome");
      } else {
        ++challenged;
        TRawServer::SendAll(Fd,
                            "HTTP/1.1 401 Unauthorized\r\n"
                            "WWW-Authenticate: Digest realm=\"tanvork\", nonce=\"n0nce\", qop=\"auth\"\r\n"
                            "Content-Length: 6\r\n\r\ndenied");
      }
      head = TRawServer::ReadHead(Fd);  // keep-alive: the next request, if any
    }
  });
  std::string url = server.Url("/d");
  url.insert(url.find("//") + 2, "user:pw@");
  THttpResult r = Client.Get(U(url));
  EXPECT_EQ(r.StatusCode(), 200);
  EXPECT_EQ(Body(r), "welcome");
  // Exactly one answered request, after at least one challenge.
  EXPECT_EQ(answered, 1);
  EXPECT_GE(challenged, 1);

  // Without a user in the address, nothing answers the challenge, and the 401 with its body is the
  // result.
  THttpResult none = Client.Get(U(server.Url("/d")));
  EXPECT_EQ(none.StatusCode(), 401);
  EXPECT_EQ(Body(none), "denied");
}

// The jar and the address's user go only where they belong, not to a redirect's other host.
TEST_F(HttpClientTest, CrossHostRedirectCarriesNoCookiesOrCredentials) {
  const std::string port = std::to_string(Server->Port());
  THttpResult r = Client.Get(U("http://localhost:" + port + "/cookie-redirect?to=" +
                               Percent("http://127.0.0.1:" + port + "/cookie")));
  EXPECT_EQ(r.StatusCode(), 200);
  EXPECT_EQ(Body(r), "");
  // The cookie was still stored for localhost and goes there.
  EXPECT_EQ(Body(Client.Get(U("http://localhost:" + port + "/cookie"))).rfind("r=1;", 0), 0u);

  GAuthAttempts = 0;
  // The user in the first address is not sent to the other host: /auth is hit once and answers
  // 401.
  THttpResult auth = Client.Get(U("http://user:pw@localhost:" + port + "/to-ftp?to=" +
                                  Percent("http://127.0.0.1:" + port + "/auth")));
  EXPECT_EQ(auth.StatusCode(), 401);
  EXPECT_EQ(GAuthAttempts, 1);
}

TEST_F(HttpClientTest, SelfSignedServerIsRefused) {
  TTestCertificate cert;
  if (!cert.Ok) GTEST_SKIP() << "the openssl command could not make a certificate";
  TLocalHttpServer tls(cert.Cert, cert.Key);
  tls.Server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  tls.Start();
  // With default certificate checks, the self-signed server is refused with exactly this message.
  ExpectRaises([&] { Client.Get(U(tls.Url("/"))); }, u"Server Certificate Invalid or not present");
  // The failed pass leaves its kind on the request for a caller that handles the error.
  THttpClient handled;
  String error;
  handled.OnRequestError = [&](void*, const String& E) { error = E; };
  THttpResult r = handled.Get(U(tls.Url("/")));
  EXPECT_EQ(error, u"Server Certificate Invalid or not present");
  ASSERT_NE(r.Request, nullptr);
  // With a handler set, no exception is thrown, and the result's Request records the
  // ServerCertificate failure kind.
  EXPECT_EQ(r.Request->LastFailure(), TTransportFailure::ServerCertificate);
}

// Asked to, the client does not follow a redirect from https down to http:
// the call ends with the 3xx answer and says why. Off, it is followed.
TEST_F(HttpClientTest, RedirectsFromHttpsToHttpRefusedWhenAsked) {
  TTestCertificate cert;
  if (!cert.Ok) GTEST_SKIP() << "the openssl command could not make a certificate";
  TLocalHttpServer tls(cert.Cert, cert.Key);
  const std::string down = Server->Url("/ok");
  tls.Server().Get("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(down); });
  tls.Server().Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
  tls.Server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "application/x-text");
  });
  tls.Start();
  // Any certificate is accepted here, so the self-signed TLS server is reached and only the
  // redirect rule is tested.
  Client.SetAcceptAnyCertificate(true);
  Client.SetRefuseInsecureRedirects(true);
  THttpResult r = Client.Get(U(tls.Url("/down")));
  EXPECT_EQ(r.StatusCode(), 302);
  EXPECT_TRUE(r.RedirectRefused());
  EXPECT_EQ(r.Request->RedirectRefusal(), THttpRedirectRefusal::InsecureScheme);
  EXPECT_EQ(r.Request->RefusedRedirectURL(), U(down));
  // A redirect that stays on https is followed even with the option on.
  EXPECT_EQ(Body(Client.Get(U(tls.Url("/same")))), "secure");
  Client.SetRefuseInsecureRedirects(false);
  EXPECT_EQ(Body(Client.Get(U(tls.Url("/down")))), "hello");
}

// A redirect is followed only to http(s); any other scheme, 'file:/x' (which
// once read as the host "file") included, ends the call with its own cause.
// A first request with another scheme is refused by the transport.
TEST_F(HttpClientTest, RedirectsToOtherSchemesSendNothing) {
  TRawServer target([](int Fd, const std::string&) {
    TRawServer::SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  std::vector<String> announced;
  Client.OnRequestRedirect = [&](void*, int32_t, const String& NewURL) { announced.push_back(NewURL); };
  const std::string port = std::to_string(target.Port());
  std::vector<std::string> redirects = {"file:///etc/passwd", "file:/etc/passwd", "FILE:/etc/passwd",
                                        "mailto:a@b.c", "javascript:alert(1)", "127.0.0.1:" + port + "/x"};
  for (const char* scheme : {"ftp", "gopher", "file", "dict"})
    redirects.push_back(std::string(scheme) + "://127.0.0.1:" + port + "/x");
  for (const std::string& to : redirects) {
    SCOPED_TRACE(to);
    try {
      Client.Get(Url("/to-ftp?to=" + Percent(to)));
      ADD_FAILURE() << "followed " << to;
    } catch (const EHTTPException& e) {
      EXPECT_EQ(e.Cause(), THttpFailureCause::BadAddress) << ToUtf8(e.Message());
      EXPECT_EQ(e.Message().rfind(u"Redirect to an address that is not http(s): ", 0), 0u) << ToUtf8(e.Message());
    }
  }
  // Unlike a refused private address, these hops are never announced to OnRequestRedirect.
  EXPECT_TRUE(announced.empty());
  Client.OnRequestRedirect = nullptr;
  for (const char* scheme : {"ftp", "gopher", "file", "dict"}) {
    std::string to = std::string(scheme) + "://127.0.0.1:" + port + "/x";
    try {
      Client.Get(U(to));
      ADD_FAILURE() << "requested " << to;
    } catch (const EHTTPException& e) {
      // A first request with one of these schemes fails with "Error opening request: (1)" and the
      // UnsupportedProtocol cause.
      EXPECT_EQ(e.Message().rfind(u"Error opening request: (1) ", 0), 0u) << ToUtf8(e.Message());
      EXPECT_EQ(e.Cause(), THttpFailureCause::UnsupportedProtocol);
    }
  }
  // Across all these calls the target never accepted a connection.
  EXPECT_EQ(target.Accepted(), 0);
}

// An address with no port to use, no host or a broken IPv6 literal goes
// nowhere (once, ports out of range were sent to port 80); the cause says
// why, and an error handler hears it too.
TEST_F(HttpClientTest, BadAddressesAreRefusedBeforeAnyRequest) {
  TRawServer target([](int Fd, const std::string&) {
    TRawServer::SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string port = std::to_string(target.Port());
  // Ports out of range, 0, negative or containing letters; a missing host; an unclosed IPv6
  // bracket; and user-info with no host.
  const char* const bad[] = {"http://127.0.0.1:65536/", "http://127.0.0.1:0/",  "http://127.0.0.1:-1/",
                             "http://127.0.0.1:99999/", "http://127.0.0.1:8o/", "https://127.0.0.1:1x/",
                             "http:///x",               "http://[::1/x",        "http://u:pw@/x"};
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    try {
      Client.Get(U(url));
      ADD_FAILURE() << "sent";
    } catch (const EHTTPException& e) {
      EXPECT_EQ(e.Cause(), THttpFailureCause::BadAddress) << ToUtf8(e.Message());
      EXPECT_EQ(e.Message().rfind(u"Invalid URL", 0), 0u) << ToUtf8(e.Message());
      // The message must not contain the password from the address.
      EXPECT_EQ(e.Message().find(u"pw"), String::npos) << ToUtf8(e.Message());
    }
  }
  // A redirect to such an address is refused the same way.
  try {
    Client.Get(Url("/to-ftp?to=" + Percent("http://127.0.0.1:70000/")));
    ADD_FAILURE() << "followed";
  } catch (const EHTTPException& e) {
    EXPECT_EQ(e.Cause(), THttpFailureCause::BadAddress) << ToUtf8(e.Message());
  }
  THttpClient handled;
  String error;
  handled.OnRequestError = [&](void*, const String& E) { error = E; };
  // With a handler, the bad address returns a result without a Response, and the handler receives
  // the same "Invalid URL" text.
  EXPECT_EQ(handled.Get(u"http://127.0.0.1:0/").Response, nullptr);
  EXPECT_EQ(error.rfind(u"Invalid URL", 0), 0u) << ToUtf8(error);
  // An empty port is the default one; the good form of each still works.
  EXPECT_EQ(Client.Get(U("http://127.0.0.1:" + port + "/")).StatusCode(), 200);
  EXPECT_EQ(target.Accepted(), 1);
}

// Host names beyond ASCII go out in punycode, IPv6 literals in brackets, and
// a blank in the path as '%20' — also once EncodeURL has run over the
// address, as the check does (it once wrote the host in GBK and the blank as
// '+'). A recording proxy sees what would go out without any name resolved.
TEST_F(HttpClientTest, IdnHostsIpv6LiteralsAndBlanksGoOutAsBrowsersSendThem) {
  std::mutex lock;
  std::vector<std::string> lines;
  // Runs on the server's threads, so the recorded lines are guarded by the mutex that the test
  // also takes before reading them.
  TRawServer proxy([&](int Fd, const std::string& Head) {
    {
      std::lock_guard<std::mutex> guard(lock);
      const size_t host = Head.find("\r\nHost: ");
      // Records the request line, then " | ", then the Host header's value.
      lines.push_back(Head.substr(0, Head.find("\r\n")) + " | " +
                      Head.substr(host + 8, Head.find("\r\n", host + 8) - host - 8));
    }
    TRawServer::SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  // Going through this proxy sends each request to the recording server in absolute form, so the
  // target host is never resolved or contacted.
  Client.SetProxySettings(TProxySettings::Create(u"127.0.0.1", uint16_t(proxy.Port()), u"", u"", u"http"));
  struct Case {
    String Url;
    std::string Line;
  };
  // Full-width letters and the ideographic full stop must come out as ASCII and plain dots.
  // Non-ASCII labels go out in punycode, IPv6 hosts keep their brackets, and a blank in the path
  // becomes %20.
  const Case cases[] = {
      {u"http://书源.中国/a b/c?q=x", "GET http://xn--1jqz79e.xn--fiqs8s/a%20b/c?q=x HTTP/1.1 | xn--1jqz79e.xn--fiqs8s"},
      {u"http://ＷＷＷ．书源。com:8080/", "GET http://www.xn--1jqz79e.com:8080/ HTTP/1.1 | www.xn--1jqz79e.com:8080"},
      {u"http://[::1]:8080/x y", "GET http://[::1]:8080/x%20y HTTP/1.1 | [::1]:8080"},
      {u"http://[2001:db8::1]/", "GET http://[2001:db8::1]/ HTTP/1.1 | [2001:db8::1]"},
  };
  for (const Case& c : cases) {
    // Each address is sent both as written and after EncodeURL, and both must produce the same
    // line.
    for (const String& sent : {c.Url, EncodeURL(c.Url, true)}) {
      SCOPED_TRACE(ToUtf8(sent));
      {
        std::lock_guard<std::mutex> guard(lock);
        lines.clear();
      }
      EXPECT_EQ(Client.Get(sent).StatusCode(), 200);
      std::lock_guard<std::mutex> guard(lock);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.Line);
    }
  }
  // An empty TProxySettings takes the proxy off again.
  Client.SetProxySettings(TProxySettings());
}

// An IPv6 literal reaches a server on the IPv6 loopback.
TEST_F(HttpClientTest, Ipv6LiteralsAreReached) {
  TRawServer six([](int Fd, const std::string&) {
    TRawServer::SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nsix");
  }, true);
  // A port of 0 from the IPv6 raw server means no IPv6 loopback could be bound, so the test is
  // skipped.
  if (six.Port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  // The blank in the path is encoded by EncodeURL first; the request must still reach the IPv6
  // server, exactly once.
  THttpResult r = Client.Get(EncodeURL(U("http://[::1]:" + std::to_string(six.Port()) + "/a b"), true));
  EXPECT_EQ(Body(r), "six");
  EXPECT_EQ(six.Accepted(), 1);
}

TEST_F(HttpClientTest, ProxyFromTheEnvironment) {
  TLocalProxy proxy;
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  // http_proxy in the environment makes the client route through the proxy, which adds its Via
  // header.
  setenv("http_proxy", proxyUrl.c_str(), 1);
  THttpResult r = Client.Get(Url("/echo"));
  EXPECT_EQ(r.StatusCode(), 200);
  EXPECT_NE(Body(r).find("Via: tanvork-test-proxy"), std::string::npos) << Body(r);
  EXPECT_EQ(proxy.Relayed(), 1);
  // Explicit settings win over the environment; "http://direct:80" means none.
  THttpClient direct;
  direct.SetProxySettings(TProxySettings::Create(u"direct", 80, u"", u"", u"http"));
  EXPECT_EQ(Body(direct.Get(Url("/echo"))).find("Via: tanvork-test-proxy"), std::string::npos);
  // The direct client bypassed the proxy: the relayed count is still 1.
  EXPECT_EQ(proxy.Relayed(), 1);
  // NO_PROXY naming the target's host makes even the environment's proxy be skipped.
  setenv("NO_PROXY", "127.0.0.1", 1);
  THttpResult bypassed = Client.Get(Url("/echo"));
  EXPECT_EQ(Body(bypassed).find("Via: tanvork-test-proxy"), std::string::npos);
  EXPECT_EQ(proxy.Relayed(), 1);
  ClearProxyEnvironment();
}

TEST_F(HttpClientTest, ProxyAuthentication) {
  TLocalProxy proxy("Basic dTpw");  // u:p
  // Explicit settings carry their user from the first pass.
  Client.SetProxySettings(TProxySettings::Create(u"127.0.0.1", uint16_t(proxy.Port()), u"u", u"p", u"http"));
  EXPECT_EQ(Client.Get(Url("/ok")).StatusCode(), 200);
  // Explicit settings send the user on the first pass, so the proxy never has to challenge.
  EXPECT_EQ(proxy.Challenged(), 0);
  EXPECT_EQ(proxy.Relayed(), 1);

  // Wrong ones: the settings' user, then the same user as stored by the settings, then the 407.
  THttpClient wrong;
  wrong.SetProxySettings(TProxySettings::Create(u"127.0.0.1", uint16_t(proxy.Port()), u"u", u"bad", u"http"));
  EXPECT_EQ(wrong.Get(Url("/ok")).StatusCode(), 407);
  // Three more challenges, one for each try described above, and then the 407 is returned.
  EXPECT_EQ(proxy.Challenged(), 3);

  // The environment's proxy, and a stored proxy credential answering its 407.
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  setenv("http_proxy", proxyUrl.c_str(), 1);
  THttpClient stored;
  stored.CredentialsStorage().Add(TCredential::Create(att_Proxy, u"", u"", u"u", u"p"));
  EXPECT_EQ(stored.Get(Url("/ok")).StatusCode(), 200);
  // One challenge and then a relayed request: the stored proxy credential answered the 407.
  EXPECT_EQ(proxy.Challenged(), 4);
  EXPECT_EQ(proxy.Relayed(), 2);
  THttpClient none;
  // With no credential stored or configured, the environment's proxy answers 407, and that is the
  // result.
  EXPECT_EQ(none.Get(Url("/ok")).StatusCode(), 407);
  ClearProxyEnvironment();
}

TEST_F(HttpClientTest, ProgressReportsAndAbort) {
  std::vector<std::pair<int64_t, int64_t>> reports;
  Client.ReceiveDataCallBack = [&](void*, int64_t Length, int64_t Read, bool& Abort) {
    reports.emplace_back(Length, Read);
    // Aborting on the first report with Read > 0 stops the 2 MiB body partway.
    Abort = Read > 0;
  };
  THttpResult r = Client.Get(Url("/big"));
  ASSERT_GE(reports.size(), 2u);
  // The first report comes before any data, with the full Content-Length (2097152) and 0 read.
  EXPECT_EQ(reports[0], (std::pair<int64_t, int64_t>{2 << 20, 0}));
  EXPECT_LT(r.Response->ContentStream().GetSize(), 2 << 20);

  reports.clear();
  Client.ReceiveDataCallBack = [&](void*, int64_t Length, int64_t Read, bool& Abort) {
    reports.emplace_back(Length, Read);
    // Aborting on the first report leaves an empty body, and no further report is made.
    Abort = true;
  };
  EXPECT_EQ(Client.Get(Url("/big")).Response->ContentStream().GetSize(), 0);
  ASSERT_EQ(reports.size(), 1u);

  reports.clear();
  Client.ReceiveDataCallBack = nullptr;
  int events = 0;
  Client.OnReceiveData = [&](void*, int64_t Length, int64_t, bool&) {
    ++events;
    EXPECT_EQ(Length, -1);  // chunked: no length given
  };
  Client.SetHandleRedirects(false);
  // With redirects off, neither a 404 nor a 302 body fires OnReceiveData.
  EXPECT_EQ(Client.Get(Url("/status/404")).StatusCode(), 404);
  EXPECT_EQ(Client.Get(Url("/redirect/302")).StatusCode(), 302);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(Body(Client.Get(Url("/chunked"))), "abcabcabc");
  EXPECT_GE(events, 2);  // the start and at least one piece
}

TEST_F(HttpClientTest, InMemoryBodiesHaveACeilingStreamsDoNot) {
  // Bodies kept in memory are capped at 1 MiB, which both the endless body and the 2 MiB body
  // exceed.
  Client.SetMaxContentSize(1 << 20);
  auto t0 = Clock::now();
  ExpectRaises([&] { Client.Get(Url("/endless500")); }, u"Response body exceeds the limit of 1048576 bytes");
  EXPECT_LT(SecondsSince(t0), 30.0);
  ExpectRaises([&] { Client.Get(Url("/big")); }, u"Response body exceeds the limit of 1048576 bytes");

  TMemoryStream out("prefix");
  out.SetPosition(6);
  // With an output stream, the body is written after "prefix" at position 6 with no ceiling: the
  // stream grows to 6 + 2097152 bytes. ContentStream stays empty, yet ContentString still returns
  // the body.
  THttpResult r = Client.Get(Url("/big"), &out);
  EXPECT_EQ(r.StatusCode(), 200);
  EXPECT_EQ(out.GetSize(), 6 + (2 << 20));
  EXPECT_EQ(r.Response->ContentStream().GetSize(), 0);
  EXPECT_EQ(r.Response->ContentString(), String(2 << 20, u'b'));
}

TEST_F(HttpClientTest, ResultOutlivesItsClient) {
  THttpResult r;
  {
    THttpClient client;
    // The result is kept after the client leaves scope, and its status, body and headers still
    // read correctly.
    r = client.Get(Url("/ok"));
  }
  EXPECT_EQ(r.StatusCode(), 200);
  EXPECT_EQ(r.Response->ContentString(), u"hello");
  EXPECT_EQ(r.Response->GetHeaderValue(u"Content-Length"), u"5");
}

TEST_F(HttpClientTest, CompletionHandlerSeesTheResult) {
  int completed = 0;
  // The handler runs once with the sender and the finished result.
  Client.OnRequestCompleted = [&](void* Sender, const THttpResult& R) {
    EXPECT_EQ(Sender, &Client);
    EXPECT_EQ(R.StatusCode(), 200);
    ++completed;
    // An exception thrown by the completion handler leaves Get with its own message.
    throw EHTTPException(u"handler failed");
  };
  ExpectRaises([&] { Client.Get(Url("/ok")); }, u"handler failed");
  EXPECT_EQ(completed, 1);
}

// One client per thread, all at once (ThreadSanitizer).
TEST_F(HttpClientTest, ClientsOnSeveralThreads) {
  // Four threads each make 15 calls with their own client, alternating /gzip and /setcookies, so
  // 60 results of 200 are required.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ok] {
      THttpClient client;
      client.SetRecvTimeOut(10000);
      for (int i = 0; i < 15; ++i) {
        THttpResult r = client.Get(Url(i % 2 ? "/setcookies" : "/gzip"));
        if (r.StatusCode() == 200) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 60);
}

}  // namespace
