// Book-source files from addresses: encodings, gzip, statuses, redirects, the
// size ceiling, the User-Agent rule, certificates, and source lists.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "AppTestUtil.h"
#include "FakeMainWindow.h"
#include "HttpTestServers.h"
#include "app/session/uMainLogic.h"
#include "app/sources/uRemoteSource.h"
#include "app/format3/uSourceRequest.h"
#include "json/KivJson.h"
#include "support/KivStr.h"

namespace {

// "书源甲" in GBK, no byte-order mark.
const std::string kGbkName = "\xCA\xE9\xD4\xB4\xBC\xD7";

class RemoteSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxyEnvironment();
    auto& s = server.Server();
    s.Get("/utf8.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[" + Src("书源甲", "https://a.example/") + "," + Src("书源乙", "https://b.example/") + "]",
                      "application/json; charset=utf-8");
    });
    s.Get("/gbk.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[{\"bookSourceName\":\"" + kGbkName + "\",\"bookSourceUrl\":\"https://g.example/\"}]",
                      "application/json");
    });
    s.Get("/gzip.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      // A type the server would not compress again on its own.
      res.set_content(GzipBytes("[" + Src("压缩", "https://z.example/") + "]"), "application/octet-stream");
    });
    s.Get("/missing.json", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not found", "text/plain");
    });
    s.Get("/moved.json", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/utf8.json"); });
    s.Get("/endless.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, ' ');
        return sink.write(block.data(), block.size());
      });
    });
    s.Get("/ua.json", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(seenLock);
        seenUserAgent = req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "<none>";
        seenTarget = req.target;
      }
      res.set_content("[" + Src("ua", "https://ua.example/") + "]", "application/json");
    });
    s.Get("/list.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"sourceUrls\": [\"" + server.Url("/utf8.json") + "\", \"" + server.Url("/missing.json") +
                          "\", \"" + server.Url("/gzip.json") + "\"]}",
                      "application/json");
    });
    s.Get("/mb.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[" + Src("一兆", "https://m.example/") + "]" + std::string(1024 * 1024, ' '), "application/json");
    });
    s.Get("/drip.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t AOffset, httplib::DataSink& sink) {
        if (AOffset > 2000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sink.write(AOffset == 0 ? "[" : " ", 1);
      });
    });
    s.Get("/nested.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"sourceUrls\": [\"" + server.Url("/list.json") + "\"]}", "application/json");
    });
    server.Start();
  }

  String U(const std::string& APath) { return FromUtf8(server.Url(APath)); }

  TLocalHttpServer server;
  std::mutex seenLock;
  std::string seenUserAgent, seenTarget;
};

// The servers of these tests are on this machine, which the user must allow.
TRemoteOptions Local() {
  TRemoteOptions options;
  options.AllowPrivate = true;
  return options;
}

std::vector<String> NamesOf(const std::vector<TLoadedPart>& AParts) {
  std::vector<String> names;
  for (const TLoadedPart& part : AParts)
    if (part.Sources)
      for (int i = 0; i < part.Sources->Count(); ++i)
        names.push_back(part.Sources->GetJsonObject(i)->GetString(u"bookSourceName"));
  return names;
}

TEST_F(RemoteSourceTest, BodiesInEveryFormLoadLikeFiles) {
  struct Case {
    const char* Path;
    std::vector<String> Names;
  };
  const Case cases[] = {
      {"/utf8.json", {u"书源甲", u"书源乙"}},
      {"/gbk.json", {u"书源甲"}},
      {"/gzip.json", {u"压缩"}},
      {"/moved.json", {u"书源甲", u"书源乙"}},  // the redirect is followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::vector<TLoadedPart> parts = LoadSourcesFrom(U(c.Path), Local());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].Name, U(c.Path));
    EXPECT_EQ(NamesOf(parts), c.Names);
  }
}

TEST_F(RemoteSourceTest, FailuresNameTheAddressAndTheCause) {
  struct Case {
    std::string Address;
    TRemoteOptions Options;
    std::vector<String> Parts;  // what the message must hold besides the address
  };
  TRemoteOptions small = Local();
  small.MaxBytes = 1024 * 1024;
  const Case cases[] = {
      {server.Url("/missing.json"), Local(), {u"404"}},
      {server.Url("/endless.json"), small, {u"1 MB", u"上限"}},
      {"http://127.0.0.1:1/none.json", Local(), {u"无法下载"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Address);
    try {
      FetchRemote(FromUtf8(c.Address), c.Options);
      ADD_FAILURE() << "no error";
    } catch (const Exception& E) {
      EXPECT_NE(E.Message().find(FromUtf8(c.Address)), String::npos) << ToUtf8(E.Message());
      for (const String& part : c.Parts) EXPECT_NE(E.Message().find(part), String::npos) << ToUtf8(E.Message());
    }
  }
  EXPECT_EQ(kRemoteMaxBytes, 256LL * 1024 * 1024);
}

TEST_F(RemoteSourceTest, UserAgentIsTheReaderAppsUnlessTheAddressAsksForNone) {
  FetchRemote(U("/ua.json"), Local());
  {
    std::lock_guard<std::mutex> lock(seenLock);
    EXPECT_EQ(seenUserAgent, ToUtf8(kDefaultUserAgent));
    EXPECT_EQ(seenTarget, "/ua.json");
  }
  const std::vector<TLoadedPart> parts = LoadSourcesFrom(U("/ua.json") + u"#requestWithoutUA", Local());
  EXPECT_EQ(NamesOf(parts), std::vector<String>{u"ua"});
  std::lock_guard<std::mutex> lock(seenLock);
  EXPECT_EQ(seenUserAgent, "<none>");
  // The marker is no part of the request.
  EXPECT_EQ(seenTarget, "/ua.json");
}

TEST_F(RemoteSourceTest, CertificateIsVerifiedUnlessTheUserTakesAny) {
  TTestCertificate cert;
  if (!cert.Ok) GTEST_SKIP() << "the openssl command could not make a certificate";
  TLocalHttpServer tls(cert.Cert, cert.Key);
  tls.Server().Get("/list.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[" + Src("tls", "https://t.example/") + "]", "application/json");
  });
  tls.Start();
  const String address = FromUtf8(tls.Url("/list.json"));
  try {
    FetchRemote(address, Local());
    ADD_FAILURE() << "a self-signed certificate was taken";
  } catch (const Exception& E) {
    EXPECT_NE(E.Message().find(address), String::npos) << ToUtf8(E.Message());
    EXPECT_NE(E.Message().find(u"证书"), String::npos) << ToUtf8(E.Message());
  }
  TRemoteOptions any = Local();
  any.AcceptAnyCertificate = true;
  EXPECT_EQ(NamesOf(LoadSourcesFrom(address, any)), std::vector<String>{u"tls"});
}

TEST_F(RemoteSourceTest, SourceListLoadsEachAddressAndNamesTheOneThatFailed) {
  const std::vector<TLoadedPart> parts = LoadSourcesFrom(U("/list.json"), Local());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].Name, U("/missing.json"));
  EXPECT_EQ(parts[1].Sources, nullptr);
  EXPECT_NE(parts[1].Error.find(U("/missing.json")), String::npos);
  EXPECT_EQ(NamesOf(parts), (std::vector<String>{u"书源甲", u"书源乙", u"压缩"}));

  // Through the logic: the good ones merged in order, one error naming the failed address.
  FakeMainWindow window;
  TMainLogic logic(window);
  window.Logic = &logic;
  logic.SetRemoteOptions(Local());
  EXPECT_FALSE(logic.RunCommand([&] { logic.AddSrcAddress(U("/list.json"), false); }));
  ASSERT_EQ(window.Errors.size(), 1u);
  EXPECT_NE(window.Errors[0].find(U("/missing.json")), String::npos);
  EXPECT_EQ(window.Errors[0].find(U("/utf8.json")), String::npos);
  EXPECT_EQ(logic.Sources().Count(), 3);
}

TEST_F(RemoteSourceTest, ListsInFilesAndWhatAListMayNotHold) {
  TempDir dir;
  struct Case {
    std::string Body;
    std::vector<String> Names;
    size_t Failed;  // parts without sources
  };
  const Case cases[] = {
      {"{\"sourceUrls\": [\"" + server.Url("/gzip.json") + "\"]}", {u"压缩"}, 0},
      {"{\"sourceUrls\": []}", {}, 0},
      // A shared list must not read this machine's files.
      {"{\"sourceUrls\": [\"/etc/passwd\", \"" + server.Url("/gbk.json") + "\"]}", {u"书源甲"}, 1},
      // No deeper nesting.
      {"{\"sourceUrls\": [\"" + server.Url("/nested.json") + "\"]}", {}, 1},
      {"{\"sourceUrls\": [42]}", {}, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    const String file = dir.Write("list" + std::to_string(++n) + ".json", c.Body);
    const std::vector<TLoadedPart> parts = LoadSourcesFrom(file, Local());
    EXPECT_EQ(NamesOf(parts), c.Names);
    size_t failed = 0;
    for (const TLoadedPart& part : parts) failed += part.Sources ? 0 : 1;
    EXPECT_EQ(failed, c.Failed);
  }
  // An object that is neither a source nor a list is still no source file.
  EXPECT_THROW(LoadSourcesFrom(dir.Write("other.json", "{\"name\": 1}"), Local()), Exception);
}

// A list or an address is no file of the collection: exporting must not overwrite it.
TEST_F(RemoteSourceTest, ListsAndAddressesAreNotTheCollectionsFile) {
  TempDir dir;
  FakeMainWindow window;
  TMainLogic logic(window);
  window.Logic = &logic;
  logic.SetRemoteOptions(Local());
  const String list = dir.Write("list.json", "{\"sourceUrls\": [\"" + server.Url("/utf8.json") + "\"]}");
  logic.AddSrcFile(list);
  EXPECT_EQ(logic.Sources().Count(), 2);
  EXPECT_NE(logic.FileName(), list);
  const String plain = dir.Write("plain.json", "[" + Src("p", "https://p.example/") + "]");
  TMainLogic other(window);
  other.AddSrcFile(plain);
  EXPECT_EQ(other.FileName(), plain);
  TMainLogic remote(window);
  remote.SetRemoteOptions(Local());
  remote.AddSrcFile(U("/utf8.json"));
  EXPECT_EQ(remote.Sources().Count(), 2);
  EXPECT_TRUE(remote.FileName().empty()) << ToUtf8(remote.FileName());
}

// Addresses of this machine and its networks are refused unless the user
// allows them: the address itself, a listed one, and (by the same client
// rule) a redirect; the message says why and how to allow it.
TEST_F(RemoteSourceTest, PrivateAddressesRefusedUnlessAllowed) {
  for (const std::string& address : {server.Url("/utf8.json"), "http://localhost:" + std::to_string(server.Port()) +
                                                                     "/utf8.json"}) {
    SCOPED_TRACE(address);
    try {
      FetchRemote(FromUtf8(address), TRemoteOptions());
      ADD_FAILURE() << "fetched";
    } catch (const Exception& E) {
      EXPECT_NE(E.Message().find(u"内网"), String::npos) << ToUtf8(E.Message());
      EXPECT_NE(E.Message().find(u"--allow-private"), String::npos) << ToUtf8(E.Message());
    }
  }
  TempDir dir;
  const String list = dir.Write("list.json", "{\"sourceUrls\": [\"" + server.Url("/utf8.json") + "\"]}");
  const std::vector<TLoadedPart> refused = LoadSourcesFrom(list, TRemoteOptions());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Sources, nullptr);
  EXPECT_NE(refused[0].Error.find(u"内网"), String::npos) << ToUtf8(refused[0].Error);
  EXPECT_EQ(NamesOf(LoadSourcesFrom(list, Local())), (std::vector<String>{u"书源甲", u"书源乙"}));
}

// The password of an address is neither shown nor kept: messages and the
// names of loaded parts carry the address without it.
TEST_F(RemoteSourceTest, PasswordsAreNeverShown) {
  const std::string port = std::to_string(server.Port());
  const String missing = u"http://reader:s3cret@127.0.0.1:" + FromUtf8(port) + u"/missing.json";
  try {
    FetchRemote(missing, Local());
    ADD_FAILURE() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message().find(u"s3cret"), String::npos) << ToUtf8(E.Message());
    EXPECT_NE(E.Message().find(U("/missing.json")), String::npos) << ToUtf8(E.Message());
  }
  TempDir dir;
  const String list = dir.Write("list.json", "{\"sourceUrls\": [\"http://reader:s3cret@127.0.0.1:" + port +
                                                 "/utf8.json\", \"" + ToUtf8(missing) + "\"]}");
  std::vector<String> fetched;
  TLoadControl control;
  control.OnFetch = [&](const String& AAddress) { fetched.push_back(AAddress); };
  const std::vector<TLoadedPart> parts = LoadSourcesFrom(list, Local(), control);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Name, U("/utf8.json"));
  EXPECT_EQ(NamesOf(parts), (std::vector<String>{u"书源甲", u"书源乙"}));
  EXPECT_EQ(parts[1].Name, U("/missing.json"));
  EXPECT_EQ(parts[1].Error.find(u"s3cret"), String::npos) << ToUtf8(parts[1].Error);
  EXPECT_EQ(fetched, (std::vector<String>{U("/utf8.json"), U("/missing.json")}));
}

// The batch program's interrupt ends a fetch at once and fetches no more:
// three silent addresses once took three receive time-outs after the signal.
TEST_F(RemoteSourceTest, TheOptionsCancelFlagEndsTheFetchesAtOnce) {
  TRawServer silent([](int Fd, const std::string&) {
    char c;
    while (recv(Fd, &c, 1, 0) > 0) {
    }
  });
  TempDir dir;
  std::string body = "{\"sourceUrls\": [";
  for (int i = 0; i < 3; ++i) body += std::string(i ? "," : "") + "\"" + silent.Url("/" + std::to_string(i)) + "\"";
  const String list = dir.Write("silent.json", body + "]}");
  std::atomic<bool> interrupt{false};
  TRemoteOptions options = Local();
  options.Cancel = &interrupt;
  std::thread signal([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    interrupt = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(LoadSourcesFrom(list, options), ELoadCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  signal.join();
  EXPECT_EQ(silent.Accepted(), 1);
}

// An address has an overall time limit, and the addresses of one list a
// total ceiling: a body that drips ends, a list naming one big file again
// and again stops at the ceiling.
TEST_F(RemoteSourceTest, TimeAndSizeLimitsOfFetches) {
  TRemoteOptions brief = Local();
  brief.TotalTimeoutMs = 300;
  try {
    FetchRemote(U("/drip.json"), brief);
    ADD_FAILURE() << "no time limit";
  } catch (const Exception& E) {
    EXPECT_NE(E.Message().find(u"overall time limit"), String::npos) << ToUtf8(E.Message());
  }
  EXPECT_EQ(kRemoteTotalTimeoutMs, 5 * 60 * 1000);
  EXPECT_EQ(kRemoteMaxTotalBytes, 256LL * 1024 * 1024);

  TempDir dir;
  std::string body = "{\"sourceUrls\": [";
  for (int i = 0; i < 4; ++i) body += std::string(i ? "," : "") + "\"" + server.Url("/mb.json") + "\"";
  const String list = dir.Write("big.json", body + "]}");
  TRemoteOptions capped = Local();
  capped.MaxTotalBytes = 2 * 1024 * 1024 + 1024 * 1024 / 2;
  const std::vector<TLoadedPart> parts = LoadSourcesFrom(list, capped);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_NE(parts[0].Sources, nullptr);
  EXPECT_NE(parts[1].Sources, nullptr);
  // The third gets what is left and goes past it; the fourth is not fetched.
  EXPECT_EQ(parts[2].Sources, nullptr);
  EXPECT_NE(parts[2].Error.find(u"上限"), String::npos) << ToUtf8(parts[2].Error);
  EXPECT_EQ(parts[3].Sources, nullptr);
  EXPECT_NE(parts[3].Error.find(u"合计"), String::npos) << ToUtf8(parts[3].Error);
}

}  // namespace
