// The server endpoints: validation, secrets that never come back, updates
// that keep stored secrets and re-pin moved hosts, deletion, and the
// connection-test and discovery answers for unknown servers.

#include <tuple>

#include "api_fixture.h"

namespace pelora::web {
namespace {

using testing::ApiTest;
using testing::Call;

// The helpers here build the JSON calls that the tests hand to call(). Results are then read back
// in two ways: through the list endpoint with view(), which shows what a browser gets, and through
// eng, which shows what was stored. create() and view() record a failure without ending the test,
// so code after them still runs.
class ServersTest : public ApiTest {
 protected:
  // A JSON body as the browser's API client sends it.
  static Call server(core::Json fields) {
    Call c = withBody(core::DumpJson(fields));
    c.headers = {{"Content-Type", "application/json"}, {"X-Requested-With", "pelora-backup"}};
    return c;
  }
  // The id travels as text in params; the pattern given to call() keeps its literal {id}.
  static Call put(std::int64_t id, const core::Json& fields) {
    Call c = server(fields);
    c.params["id"] = std::to_string(id);
    return c;
  }
  // A body the create endpoint accepts as it stands. ValidationMessages depends on that: it
  // patches this body and expects the error to come from the patch alone.
  static core::Json base() {
    return {{"name", "web1"}, {"host", "192.0.2.10"}, {"mode", "ssh"}, {"sshPassword", "pw"}};
  }

  // Returns the id from the answer, or 0 when the answer object has none. A status other than 201
  // is recorded but does not stop the caller.
  std::int64_t create(const core::Json& fields) {
    auto res = call("POST /api/servers", server(fields));
    EXPECT_EQ(res.status, 201) << res.body;
    return body(res).value("id", std::int64_t{0});
  }
  // Picks the server out of the full list. For an id that is not listed it records a failure and
  // returns null, on which a lookup by key gives null too.
  core::Json view(std::int64_t id) {
    for (const auto& s : body(call("GET /api/servers"))) {
      if (s["id"] == id) return s;
    }
    ADD_FAILURE() << "server " << id << " not listed";
    return {};
  }
};

TEST_F(ServersTest, ValidationMessages) {
  struct Case {
    const char* what;
    core::Json patch;  // merged over a valid body; null removes the key
    std::string error;
  };
  // Blanks are not treated alike: a name of two blanks counts as missing, while " ssh" is not
  // taken for "ssh". Port 0 is not an error either; CreateFillsDefaultsAndHidesSecrets sends it
  // and gets 22 back.
  const std::vector<Case> cases = {
      {"no name", {{"name", "  "}}, "请填写服务器名称"},
      {"no host", {{"host", ""}}, "请填写服务器地址"},
      {"bad kind", {{"kind", "windows"}}, "服务器类型必须是 宝塔 或 通用"},
      {"port too high", {{"sshPort", 65536}}, "SSH 端口必须在 1-65535 之间"},
      {"negative port", {{"sshPort", -1}}, "SSH 端口必须在 1-65535 之间"},
      {"no mode", {{"mode", nullptr}}, "连接方式必须是 ssh 或 api"},
      {"mode with a blank", {{"mode", " ssh"}}, "连接方式必须是 ssh 或 api"},
      {"generic over api",
       {{"kind", "generic"}, {"mode", "api"}, {"panelUrl", "https://p"}, {"panelKey", "k"}},
       "通用服务器只能通过 SSH 连接"},
      {"ssh without secret", {{"sshPassword", nullptr}}, "SSH 方式需要填写密码或私钥"},
      {"api without address", {{"mode", "api"}, {"panelKey", "k"}}, "API 方式需要填写面板地址"},
      {"api without key", {{"mode", "api"}, {"panelUrl", "https://p:8888"}}, "API 方式需要填写面板密钥"},
      {"unknown key", {{"status", "ok"}}, "json: unknown field \"status\""},
      {"wrong type", {{"sshPort", "22"}}, "json: field \"sshPort\": cannot unmarshal string into int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a fresh copy, so no patch carries over. For "api without address" the
    // body ends up with mode "api" and a panelKey but no panelUrl, and the leftover sshPassword
    // does not change the answer.
    core::Json b = base();
    for (const auto& [k, v] : c.patch.items()) {
      if (v.is_null()) {
        b.erase(k);
      } else {
        b[k] = v;
      }
    }
    EXPECT_ANSWER(call("POST /api/servers", server(b)), 400, c.error);
  }
  // None of the refused bodies may have left a server behind, and an empty list has to be an empty
  // array, not null.
  EXPECT_EQ(body(call("GET /api/servers")), core::Json::array());
}

TEST_F(ServersTest, CreateFillsDefaultsAndHidesSecrets) {
  // The subscription has to exist before the create, or the event that the call publishes would
  // have nobody to go to.
  auto sub = eng->Broker().Subscribe();
  // The blanks around the name and the port 0 are there to be normalized: the view below says
  // "web1" and 22. Kind and user are not sent at all and come out as "bt" and "root".
  const auto id = create({{"name", " web1 "},
                          {"host", "192.0.2.10"},
                          {"mode", "ssh"},
                          {"sshPort", 0},
                          {"sshPassword", "very-secret-password"},
                          {"dbPassword", "db-secret"}});
  auto ev = sub->TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "servers.changed");
  EXPECT_EQ(ev->Data, nullptr);

  auto res = call("GET /api/servers");
  // Both secrets sent above contain the word "secret" and no key of the view does, so one search
  // of the raw text covers the two of them.
  EXPECT_EQ(res.body.find("secret"), std::string::npos) << res.body;
  auto v = view(id);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // Keys of a view, in order (nlohmann's default json sorts, so compare the raw text's order instead).
  const std::string text = res.body;
  // Each search starts at the previous hit, so a key that comes out before its predecessor is not
  // found and the assertion fails. The quotes and the colon in the search text keep "host" from
  // matching "hostKey".
  std::size_t pos = 0;
  for (const char* key :
       {"id", "name", "kind", "host", "sshPort", "sshUser", "panelUrl", "mode", "status", "statusMessage",
        "hasPassword", "hasKey", "hasPanelKey", "hasDbPassword", "hostKey", "jobCount", "createdAt"}) {
    auto at = text.find(std::string("\"") + key + "\":", pos);
    ASSERT_NE(at, std::string::npos) << key;
    pos = at;
  }
  // The loop shows that the listed keys are present; the count shows that there are no others.
  EXPECT_EQ(keys.size(), 17u);
  EXPECT_EQ(v["name"], "web1");
  EXPECT_EQ(v["kind"], "bt");
  EXPECT_EQ(v["sshPort"], 22);
  EXPECT_EQ(v["sshUser"], "root");
  EXPECT_EQ(v["hasPassword"], true);
  EXPECT_EQ(v["hasKey"], false);
  EXPECT_EQ(v["hasPanelKey"], false);
  EXPECT_EQ(v["hasDbPassword"], true);
  EXPECT_EQ(v["hostKey"], "");
  EXPECT_EQ(v["jobCount"], 0);

  // Stored sealed, never as plain text.
  auto stored = eng->Store().GetServer(id);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->SSHPassEnc, "very-secret-password");
  // Opening the sealed values again completes the check: the stored text differs from the
  // password, yet the password can be recovered from it.
  auto plain = eng->credentials(*stored);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->SSHPassword, "very-secret-password");
  EXPECT_EQ(plain->DBPassword, "db-secret");
}

TEST_F(ServersTest, UpdateKeepsStoredSecretsAndRepinsMovedHosts) {
  const auto id = create({{"name", "web1"}, {"host", "192.0.2.10"}, {"mode", "ssh"}, {"sshKey", "KEY-TEXT"}});
  // Nothing connects in this test, so the pin is set by hand. It serves as the marker that tells
  // whether an update kept or cleared the host key.
  ASSERT_TRUE(eng->Store().SetServerHostKey(id, "SHA256:abc"));
  const auto before = eng->Store().GetServer(id);
  ASSERT_TRUE(before);

  // An empty secret means "keep what is stored", not "clear it". The sealed key is compared with
  // the earlier sealed text, so it has to stay the very same value.
  core::Json b = {{"name", "renamed"}, {"host", "192.0.2.10"}, {"mode", "ssh"},   {"sshPassword", ""},
                  {"sshKey", ""},      {"panelKey", ""},       {"dbPassword", ""}};
  EXPECT_EQ(call("PUT /api/servers/{id}", byID(id, core::DumpJson(b))).status, 200);
  auto after = eng->Store().GetServer(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Name, "renamed");
  EXPECT_EQ(after->SSHKeyEnc, before->SSHKeyEnc);
  EXPECT_EQ(after->SSHHostKey, "SHA256:abc");  // only the name changed

  // A moved address needs its secret again (see SecretsForAMovedAddress).
  b["sshPort"] = 2222;
  b["sshKey"] = "KEY-TEXT";
  b["dbPassword"] = "new-db";
  EXPECT_EQ(call("PUT /api/servers/{id}", byID(id, core::DumpJson(b))).status, 200);
  after = eng->Store().GetServer(id);
  EXPECT_EQ(after->SSHPort, 2222);
  EXPECT_EQ(after->SSHHostKey, "");
  EXPECT_EQ(eng->credentials(*after)->SSHKey, "KEY-TEXT");
  EXPECT_EQ(eng->credentials(*after)->DBPassword, "new-db");

  ASSERT_TRUE(eng->Store().SetServerHostKey(id, "SHA256:def"));
  // The body accumulates: it still holds port 2222, the key and the database password from the
  // step before. That is why the new host is accepted and only the pin is lost.
  b["host"] = "192.0.2.11";
  EXPECT_EQ(call("PUT /api/servers/{id}", byID(id, core::DumpJson(b))).status, 200);
  EXPECT_EQ(eng->Store().GetServer(id)->SSHHostKey, "");

  // A refused update changes nothing.
  b["name"] = "";
  EXPECT_ANSWER(call("PUT /api/servers/{id}", byID(id, core::DumpJson(b))), 400, "请填写服务器名称");
  // With a valid name again, the unknown key is the only thing wrong. The name "x" must not be
  // stored, so the last read still finds "renamed".
  b["name"] = "x";
  b["extra"] = true;
  EXPECT_ANSWER(call("PUT /api/servers/{id}", byID(id, core::DumpJson(b))), 400, "json: unknown field \"extra\"");
  EXPECT_EQ(eng->Store().GetServer(id)->Name, "renamed");

  // An id that is a number but matches no server gives 404, even a negative one. Text that is no
  // valid number gives 400, see BadIdentifiers.
  EXPECT_ANSWER(call("PUT /api/servers/{id}", byID(id + 100, core::DumpJson(base()))), 404, "记录不存在");
  EXPECT_ANSWER(call("PUT /api/servers/{id}", byID(-1, core::DumpJson(base()))), 404, "记录不存在");
}

// The stored secrets go to the server's address. Changing the address
// without sending them again would let whoever holds a session have them
// sent to a machine of theirs, so such a change is refused and stores
// nothing; re-saving an unchanged form still needs no secret.
TEST_F(ServersTest, SecretsForAMovedAddress) {
  const core::Json ssh = {{"name", "web1"}, {"host", "192.0.2.10"}, {"mode", "ssh"}, {"sshPassword", "old-pw"}};
  const core::Json panel = {{"name", "panel1"},
                            {"host", "192.0.2.20"},
                            {"mode", "api"},
                            {"panelUrl", "http://192.0.2.20:8888"},
                            {"panelKey", "old-pk"}};
  // Works on its own copy of the first argument, so the shared forms stay unchanged. Where both
  // have a key, the value from the second wins.
  auto plus = [](core::Json j, const core::Json& more) {
    j.update(more);
    return j;
  };
  const core::Json sshDB = plus(ssh, {{"dbPassword", "old-db"}});
  const core::Json sshKeyToo = plus(ssh, {{"sshKey", "OLD-KEY"}});
  const core::Json sshPanel = plus(ssh, {{"panelUrl", "http://192.0.2.10:8888"}, {"panelKey", "old-pk"}});
  // A panel-API server that still keeps SSH secrets from an earlier setup.
  const core::Json panelSSH = plus(panel, {{"sshPassword", "old-pw"}, {"dbPassword", "old-db"}});
  const std::string refused = "修改了地址，请重新填写密码或密钥";
  struct Case {
    const char* what;
    // Only a reference, so the forms above must outlive the table.
    const core::Json& server;
    core::Json change;  // over the server's form as the page sends it back, secrets empty
    int status;
    core::Json stored;  // on success, what the view then says
  };
  // What counts as the address depends on the mode. Over SSH it is host, port and user, and a
  // stored database password must be sent again along with an SSH secret: a new host with only one
  // of the two is refused. Over the panel API it is panelUrl; a new host alone is accepted there,
  // but the stored SSH and database secrets are dropped.
  const std::vector<Case> cases = {
      // Unchanged, as normalization stores them.
      {"same form", sshDB, core::Json::object(), 200, {{"hasPassword", true}, {"hasDbPassword", true}}},
      {"blanks around the host", sshDB, {{"host", " 192.0.2.10\t"}}, 200, {{"host", "192.0.2.10"}}},
      {"default port and user", sshDB, {{"sshPort", 0}, {"sshUser", " "}}, 200, {{"hasPassword", true}}},
      {"blanks around the panel address",
       panel,
       {{"panelUrl", " http://192.0.2.20:8888 "}},
       200,
       {{"hasPanelKey", true}}},
      {"panel server renamed", panel, {{"name", "renamed"}}, 200, {{"hasPanelKey", true}}},
      // Moved without the secret.
      {"host", sshDB, {{"host", "198.51.100.7"}}, 400, {}},
      {"port", sshDB, {{"sshPort", 2222}}, 400, {}},
      {"user", sshDB, {{"sshUser", "admin"}}, 400, {}},
      {"host with only the database password", sshDB, {{"host", "198.51.100.7"}, {"dbPassword", "db"}}, 400, {}},
      {"host with only the SSH password", sshDB, {{"host", "198.51.100.7"}, {"sshPassword", "pw"}}, 400, {}},
      {"panel address", panel, {{"panelUrl", "http://198.51.100.7:8888"}}, 400, {}},
      {"panel server moved to SSH", panelSSH, {{"host", "198.51.100.7"}, {"mode", "ssh"}}, 400, {}},
      // Moved with the secret.
      {"host with password and database password",
       sshDB,
       {{"host", "198.51.100.7"}, {"sshPassword", "pw"}, {"dbPassword", "db"}},
       200,
       {{"host", "198.51.100.7"}, {"hasPassword", true}, {"hasDbPassword", true}}},
      {"port with a key",
       ssh,
       {{"sshPort", 2222}, {"sshKey", "KEY"}},
       200,
       {{"sshPort", 2222}, {"hasKey", true}, {"hasPassword", false}}},
      {"user with the password",
       ssh,
       {{"sshUser", "admin"}, {"sshPassword", "pw"}},
       200,
       {{"sshUser", "admin"}, {"hasPassword", true}}},
      {"panel address with the key",
       panel,
       {{"panelUrl", "http://198.51.100.7:8888"}, {"panelKey", "pk"}},
       200,
       {{"panelUrl", "http://198.51.100.7:8888"}, {"hasPanelKey", true}}},
      // The secrets of the old address that the server does not connect
      // with there are dropped rather than sent to the new one.
      {"host, one of two SSH secrets",
       sshKeyToo,
       {{"host", "198.51.100.7"}, {"sshPassword", "pw"}},
       200,
       {{"hasPassword", true}, {"hasKey", false}}},
      {"panel server's host",
       panelSSH,
       {{"host", "198.51.100.7"}},
       200,
       {{"hasPanelKey", true}, {"hasPassword", false}, {"hasDbPassword", false}}},
      {"panel address of an SSH server",
       sshPanel,
       {{"panelUrl", "http://198.51.100.7:8888"}},
       200,
       {{"hasPassword", true}, {"hasPanelKey", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a server of its own, so an accepted change cannot affect a later case. Many
    // of them share name and host, which the create endpoint allows.
    const auto id = create(c.server);
    const auto before = eng->Store().GetServer(id);
    ASSERT_TRUE(before);
    core::Json form = view(id);
    // The view has fields that a write does not take, as ValidationMessages shows with "status".
    // Left in, they would bring the unknown-field error instead of the answer under test.
    for (const char* key : {"id", "status", "statusMessage", "hasPassword", "hasKey", "hasPanelKey", "hasDbPassword",
                            "hostKey", "jobCount", "createdAt"}) {
      form.erase(key);
    }
    form.update(core::Json{{"sshPassword", ""}, {"sshKey", ""}, {"panelKey", ""}, {"dbPassword", ""}});
    // The change goes in after the empty secrets so that a secret in it replaces the blank. For
    // "port with a key" the form ends up with sshKey "KEY" and sshPassword "".
    form.update(c.change);
    auto res = call("PUT /api/servers/{id}", put(id, form));
    if (c.status == 400) {
      EXPECT_ANSWER(res, 400, refused);
      const auto after = eng->Store().GetServer(id);
      ASSERT_TRUE(after);
      // The sealed columns are part of the comparison, so a refused update that dropped or
      // re-sealed a secret fails here even if the visible fields are unchanged.
      EXPECT_EQ(std::tie(after->Name, after->Host, after->SSHPort, after->SSHUser, after->PanelURL, after->Mode,
                         after->SSHPassEnc, after->SSHKeyEnc, after->PanelKeyEnc, after->DBPassEnc),
                std::tie(before->Name, before->Host, before->SSHPort, before->SSHUser, before->PanelURL, before->Mode,
                         before->SSHPassEnc, before->SSHKeyEnc, before->PanelKeyEnc, before->DBPassEnc));
      continue;
    }
    EXPECT_ANSWER(res, 200, "");
    const core::Json v = view(id);
    // Only the fields named by the case are compared; the rest of the view may hold anything.
    for (const auto& [k, want] : c.stored.items()) EXPECT_EQ(v[k], want) << k;
    // A secret sent with the change is the one stored.
    const auto creds = eng->credentials(*eng->Store().GetServer(id));
    ASSERT_TRUE(creds);
    // When the change has no such secret, value() falls back to the stored one and the comparison
    // holds trivially. For "user with the password" it demands "pw".
    EXPECT_EQ(creds->SSHPassword, c.change.value("sshPassword", creds->SSHPassword));
    EXPECT_EQ(creds->PanelKey, c.change.value("panelKey", creds->PanelKey));
  }
}

TEST_F(ServersTest, BadIdentifiers) {
  const auto id = create(base());
  // Letters, a number past the 64-bit range, a leading plus, a fraction and an empty text: each
  // must be refused by all five endpoints, with an error message.
  for (const char* bad : {"abc", "99999999999999999999", "+1", "1.0", ""}) {
    SCOPED_TRACE(bad);
    Call c = withBody(core::DumpJson(base()));
    c.params["id"] = bad;
    for (const char* pattern : {"PUT /api/servers/{id}", "DELETE /api/servers/{id}", "POST /api/servers/{id}/test",
                                "POST /api/servers/{id}/trust-hostkey", "GET /api/servers/{id}/remote"}) {
      auto res = call(pattern, c);
      EXPECT_EQ(res.status, 400) << pattern;
      EXPECT_NE(errorOf(res), "") << pattern;
    }
  }
  // DELETE was among the calls, so this also shows that no text such as "+1" or "1.0" was read as
  // the id of the existing server.
  EXPECT_TRUE(eng->Store().GetServer(id));
}

TEST_F(ServersTest, DeleteRemovesServerWithItsJobs) {
  const auto id = create(base());
  const auto job =
      engine::testing::addJob(*eng, id, "j", {{.Kind = "site", .Name = "a", .Path = "/www/a", .DBType = {}}});
  // Shows that the job belongs to the server before the delete; without this, its absence
  // afterwards would prove little.
  EXPECT_EQ(view(id)["jobCount"], 1);
  EXPECT_EQ(call("DELETE /api/servers/{id}", byID(id)).status, 200);
  EXPECT_FALSE(eng->Store().GetServer(id));
  EXPECT_FALSE(eng->Store().GetJob(job));
  EXPECT_ANSWER(call("DELETE /api/servers/{id}", byID(id)), 404, "记录不存在");
}

// The three endpoints treat an unknown id differently. The connection test reports it inside a 200
// with ok false, trusting a key has nothing to forget and answers ok, and only discovery gives a
// 404.
TEST_F(ServersTest, UnknownServerAnswers) {
  auto test = call("POST /api/servers/{id}/test", byID(999));
  EXPECT_EQ(test.status, 200);
  EXPECT_EQ(body(test)["ok"], false);
  EXPECT_NE(body(test)["message"].get<std::string>().find("记录不存在"), std::string::npos);

  auto trust = call("POST /api/servers/{id}/trust-hostkey", byID(999));
  EXPECT_EQ(trust.status, 200);
  EXPECT_EQ(body(trust), (core::Json{{"ok", true}}));

  EXPECT_ANSWER(call("GET /api/servers/{id}/remote", byID(999)), 404, "记录不存在");
}

TEST_F(ServersTest, TrustHostKeyForgetsThePinnedKey) {
  const auto id = create(base());
  // A new server has no pin, so one must be set first, or the empty hostKey at the end would prove
  // nothing.
  ASSERT_TRUE(eng->Store().SetServerHostKey(id, "SHA256:abc"));
  EXPECT_EQ(call("POST /api/servers/{id}/trust-hostkey", byID(id)).status, 200);
  EXPECT_EQ(view(id)["hostKey"], "");
}

TEST_F(ServersTest, FailedConnectionTestIsAReport) {
  // Nothing listens on port 1 of the loopback address.
  const auto id = create({{"name", "x"}, {"host", "127.0.0.1"}, {"sshPort", 1}, {"mode", "ssh"}, {"sshPassword", "p"}});
  auto res = call("POST /api/servers/{id}/test", byID(id));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body(res)["ok"], false);
  EXPECT_FALSE(body(res)["message"].get<std::string>().empty());
  // The outcome is kept with the server as well, so the list still shows it after the answer is
  // gone.
  EXPECT_EQ(view(id)["status"], "error");
}

}  // namespace
}  // namespace pelora::web
