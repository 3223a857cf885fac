// A local site for check runs: /ok answers 200, /err 500.
#pragma once

#include "HttpTestServers.h"

inline TLocalHttpServer* StartOkErrSite() {
  ClearProxyEnvironment();
  auto* server = new TLocalHttpServer();
  server->Server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server->Server().Get("/err", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server->Start();
  return server;
}
