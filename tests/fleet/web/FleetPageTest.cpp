// The fleet page against a real server on the loopback (cpp-httplib's client):
// every page and its JSON, the searches, hostile texts shown as text in a
// well-formed page, bounded answers to deep pages and huge query strings, and
// the rules for leaving the loopback (TLS and a bearer token).
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "fleet/web/FleetPages.h"
#include "fleet/web/FleetServer.h"
#include "tests/fakes/TempDir.h"
#include "tests/fleet/web/PageScenario.h"

namespace {

using namespace cvnfleet;
using nlohmann::json;

// Each test gets its own store, filled in SetUp. Most tests then call Serve, which starts a server
// on that store and points client_ at its port, so Serve must run before Get, Json or Page. Json
// and Page also require status 200 and a body that parses, and Column reduces a rendered table to
// a set of texts to compare. ListenOptions needs no server, and TlsAndABearerToken builds its own
// servers and clients because client_ speaks plain HTTP.
class FleetPageTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests use *store_ without
    // checking it.
    void SetUp() override {
        std::string error;
        store_ = FleetStore::Open(dir_.File("fleet.db"), error);
        ASSERT_NE(store_, nullptr) << error;
        ASSERT_TRUE(pagetest::FillPageScenario(*store_, error)) << error;
    }

    void Serve(web::ServeOptions options = {}) {
        // Port 0 lets the system choose a free port, whatever the caller passed. The client can
        // therefore be built only after Start, from server_->port().
        options.port = 0;
        server_ = std::make_unique<web::FleetServer>(*store_, options);
        std::string error;
        ASSERT_TRUE(server_->Start(error)) << error;
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        client_->set_read_timeout(10, 0);
    }

    httplib::Result Get(const std::string& path) { return client_->Get(path.c_str()); }

    // EXPECT is used because ASSERT cannot return from a function with a result. Without a
    // response the caller gets a null value; a malformed body makes parse throw, which fails the
    // test.
    json Json(const std::string& path) {
        auto res = Get(path);
        EXPECT_TRUE(res) << path;
        if (!res) return json();
        EXPECT_EQ(res->status, 200) << path << ": " << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
        return json::parse(res->body);
    }

    // The page parsed as XML: server-rendered markup is written to be that strict.
    std::string Page(const std::string& path, pugi::xml_document& doc) {
        auto res = Get(path);
        EXPECT_TRUE(res) << path;
        if (!res) return {};
        EXPECT_EQ(res->status, 200) << path << ": " << res->body;
        // Loading replaces what doc held before, so a test can pass the same document for page
        // after page. A mismatched tag or a bare ampersand that breaks the parse is reported with
        // its offset.
        const auto parsed = doc.load_string(res->body.c_str(), pugi::parse_default | pugi::parse_doctype);
        EXPECT_TRUE(parsed) << path << ": " << parsed.description() << " at " << parsed.offset;
        return res->body;
    }

    // The order matters: members are destroyed in reverse, so the client and the server go before
    // the store the server was given, and the directory object outlives the store whose file is in
    // it.
    fakes::TempDir dir_;
    std::unique_ptr<FleetStore> store_;
    std::unique_ptr<web::FleetServer> server_;
    std::unique_ptr<httplib::Client> client_;
};

// The column counts from 1, as XPath does. A cell's text is either its own or inside a link, so
// both are queried; a linked cell gives "" in the first query, which the erase drops. Being a set,
// the result ignores row order and duplicates.
std::set<std::string> Column(const pugi::xml_document& doc, const std::string& table, int column) {
    std::set<std::string> out;
    const std::string xpath = "//table[@id='" + table + "']/tbody/tr/td[" + std::to_string(column) + "]";
    for (const auto& node : doc.select_nodes(xpath.c_str())) out.insert(node.node().text().get());
    for (const auto& node : doc.select_nodes((xpath + "/a").c_str())) out.insert(node.node().text().get());
    out.erase("");
    return out;
}

TEST_F(FleetPageTest, EveryPageAndItsJsonAnswer) {
    Serve();
    pugi::xml_document doc;
    for (const char* path :
         {"/machines", "/machine?t=t3", "/machine?t=t3&kind=software", "/software", "/software?name=openssl&exact=1",
          "/changes", "/changes?kind=software&t=t3", "/changes?day=2026-01-02"}) {
        SCOPED_TRACE(path);
        const std::string body = Page(path, doc);
        EXPECT_NE(body.find("<h1>"), std::string::npos);
    }
    EXPECT_EQ(Json("/api/machines")["total"], 6);
    const json machine = Json("/api/machine?t=t5");
    EXPECT_EQ(machine["host_name"], "host-t5-new");
    EXPECT_EQ(machine["instance"], "spool-b");
    EXPECT_EQ(Json("/api/changes?t=t3&kind=software")["changes"].size(), 6u);  // the first 3, then hello -, +, -
    // The client does not follow redirects unless told to, so the 302 itself is seen here.
    auto res = Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    for (const char* path : {"/static/page.js", "/static/page.css", "/static/icon.svg"}) {
        res = Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << path;
    }
    res = Get("/nothing");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    // This is still the 404 answer: the policy that keeps inline scripts from running has to be on
    // error pages too.
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
}

TEST_F(FleetPageTest, SearchesGiveTheExpectedRows) {
    Serve();
    pugi::xml_document doc;
    struct Case {
        std::string path, table;
        int column;
        std::set<std::string> expected;
    };
    // Versions compare by their numbers: below=3.0.10 finds the machines with 3.0.2, since 2 is
    // less than 10, although as text "3.0.2" sorts after "3.0.10". In the wildcard row %25 decodes
    // to a single percent sign. The exact search for hello omits t3, whose last change to it is a
    // delete.
    const std::vector<Case> cases = {
        {"/machines?q=host-t5", "machines", 1, {"t5"}},
        {"/machines?q=10.0.0.", "machines", 1, {"t1", "t2", "t3", "t4"}},
        {"/machines?q=DEBIAN", "machines", 1, {"t1", "t2", "t3", "t4", "t5", "t-hostile"}},
        {"/machines?q=%25", "machines", 1, {}},  // a wildcard is a character
        {"/software?name=openssl&exact=1&below=3.0.10", "software-machines", 1, {"t1", "t3", "t4", "t-hostile"}},
        {"/software?name=openssl&exact=1&min=3.0.11-1~deb12u1", "software-machines", 1, {"t2", "t5"}},
        {"/software?name=hello&exact=1", "software-machines", 1, {"t1", "t2", "t4"}},
        {"/software?name=ell", "software", 2, {"2.10-3"}},
        {"/software?name=openssl&min=3.0.10", "software", 2, {"3.0.11-1~deb12u2"}},
        {"/changes?kind=accounts", "changes", 2, {"t1", "t2", "t3", "t4", "t5"}},
        {"/changes?kind=software&day=2026-01-02", "changes", 2, {"t2", "t3"}},
        {"/changes?t=t1&kind=accounts", "changes", 4, {"Add", "Update", "Delete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Page(c.path, doc);
        EXPECT_EQ(Column(doc, c.table, c.column), c.expected);
    }
    // How many machines have each version.
    const json openssl = Json("/api/software?name=openssl");
    ASSERT_EQ(openssl["packages"].size(), 1u);
    // The counts add up to the six machines. Comparing arrays also fixes the order of the
    // versions, while the order of keys inside an object does not matter.
    EXPECT_EQ(
        openssl["packages"][0]["versions"],
        json::parse(R"([{"version":"3.0.2-0ubuntu1","machines":4},{"version":"3.0.11-1~deb12u2","machines":2}])"));
}

TEST_F(FleetPageTest, ARecordsHistoryHoldsItsAddAndDelete) {
    Serve();
    const json history = Json("/api/history?t=t3&kind=software&key=hello");
    // Joining action and sequence into one string lets a single comparison check both, and their
    // order from oldest to newest.
    std::vector<std::string> actions;
    for (const auto& c : history["changes"])
        actions.push_back(c["action"].get<std::string>() + "@" + std::to_string(c["sequence"].get<int>()));
    EXPECT_EQ(actions, (std::vector<std::string>{"Add@2", "Delete@4", "Add@5", "Delete@6"}));
    // The removed record is on the machine's page, marked, with the link to that history.
    pugi::xml_document doc;
    Page("/machine?t=t3&kind=software", doc);
    // The class attribute may hold several names, hence contains rather than equality.
    const auto removed = doc.select_node("//tr[contains(@class, 'removed')]");
    ASSERT_TRUE(removed);
    // The parser has already decoded the attribute, so an ampersand written as an entity in the
    // markup compares as a plain one.
    EXPECT_EQ(std::string(removed.node().attribute("data-history").value()),
              "/api/history?t=t3&kind=software&key=hello");
}

TEST_F(FleetPageTest, HostileTextsAreShownAsTextInAWellFormedPage) {
    Serve();
    pugi::xml_document doc;
    for (const std::string& path : {std::string("/machines"), "/machine?t=" + pagetest::kHostileTerminal,
                                    std::string("/software"), std::string("/changes")}) {
        SCOPED_TRACE(path);
        const std::string body = Page(path, doc);
        // Had the host name been written unescaped, its img would be an element with this id, or
        // its unquoted src would already have failed the strict parse in Page.
        EXPECT_FALSE(doc.select_node("//*[@id='pwned']")) << body;
        EXPECT_FALSE(doc.select_node("//*[@id='pwned-script']"));
        EXPECT_EQ(doc.select_nodes("//script").size(), 1u);  // the page's own
        EXPECT_EQ(body.find(pagetest::kNonCharacter), std::string::npos);
    }
    Page("/machines?q=t-hostile", doc);
    const auto host = doc.select_node("//table[@id='machines']/tbody/tr/td[2]");
    ASSERT_TRUE(host);
    // The cell mixes text nodes with an element for the character that cannot be shown, so the
    // text is collected from both. The bytes of U+FFFE come out as the visible characters
    // "U+FFFE".
    std::string shown;
    for (pugi::xml_node n = host.node().first_child(); n; n = n.next_sibling())
        shown += n.type() == pugi::node_pcdata ? n.value() : n.child_value();
    EXPECT_EQ(shown, "<img id=\"pwned\" src=x onerror=\"document.title='pwned'\">&\"'U+FFFE");
    // JSON keeps the stored text, escaped for JSON.
    const json machine = Json("/api/machine?t=t-hostile");
    EXPECT_EQ(machine["host_name"], pagetest::kHostileHost);
    const json found = Json("/api/software?name=script");
    ASSERT_EQ(found["packages"].size(), 1u);
    EXPECT_EQ(found["packages"][0]["name"], pagetest::kHostilePackage);
    // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would
    // be the single byte 0x1B. The control character is shown by its code point, while 0xFF can
    // never occur in UTF-8 and is shown as a byte.
    EXPECT_EQ(web::Html("a\x01"
                        "b\xFF"),
              "a<span class=\"cp\">U+0001</span>b<span class=\"cp\">\\xFF</span>");
}

TEST_F(FleetPageTest, DeepPagesAndHugeRequestsGetBoundedAnswers) {
    Serve();
    EXPECT_EQ(Json("/api/machines?page=10000")["page"], 1);  // the last page there is
    EXPECT_EQ(Json("/api/changes?page=10000")["page"], Json("/api/changes?page=200")["page"]);
    // The number is too large for 64 bits, yet the answer must still be a 200 with an empty list.
    EXPECT_EQ(Json("/api/software?page=99999999999999999999999")["packages"].size(), 0u);
    EXPECT_EQ(Json("/api/machine?t=t1&kind=software&page=-3")["kinds"][0]["page"], 1);
    struct Case {
        std::string path;
        int status;
    };
    // The first query is 1,048,576 characters and fails as too long a URL. The 4000 characters and
    // the 1000 parameters, 6890 characters together, get 400 instead, so they are refused for
    // another reason than the 414.
    const std::vector<Case> cases = {
        {"/machines?q=" + std::string(1 << 20, 'a'), 414},
        {"/api/machines?q=" + std::string(4000, 'a'), 400},
        {"/machines?" +
             [] {
                 std::string q;
                 for (int i = 0; i < 1000; ++i) q += "a" + std::to_string(i) + "=1&";
                 return q;
             }(),
         400},
        {"/changes?day=2026-13-99x", 400},
        {"/changes?kind=nothing", 400},
        {"/machine?t=nobody", 404},
    };
    for (const Case& c : cases) {
        // Only the start of the path goes into the trace, or a failure would print a megabyte.
        SCOPED_TRACE(c.path.substr(0, 60));
        auto res = Get(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // A small body shows that the refusal does not echo the huge query back.
        EXPECT_LT(res->body.size(), 1000u);
    }
    auto posted = client_->Post("/machines", std::string(1 << 20, 'x'), "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_GE(posted->status, 400);
    EXPECT_EQ(Json("/api/machines")["total"], 6);  // still serving
}

TEST_F(FleetPageTest, ListenOptions) {
    struct Case {
        std::string listen, cert, token;
        bool parses;
        std::string host;
        int port;
        bool allowed;
    };
    // Beyond the loopback both a certificate and a token are needed; the rows with just one of
    // them are refused. An IPv6 address needs brackets to tell its colons from the port's, a
    // missing port gives 8080, and 99999 is above the highest port, 65535.
    const std::vector<Case> cases = {
        {"127.0.0.1:9000", "", "", true, "127.0.0.1", 9000, true},
        {"[::1]:9000", "", "", true, "::1", 9000, true},
        {"localhost", "", "", true, "localhost", 8080, true},
        {"0.0.0.0:8080", "", "", true, "0.0.0.0", 8080, false},
        {"0.0.0.0:8080", "c.pem", "", true, "0.0.0.0", 8080, false},
        {"0.0.0.0:8080", "c.pem", "token", true, "0.0.0.0", 8080, true},
        {"192.0.2.1:443", "", "token", true, "192.0.2.1", 443, false},
        {"127.0.0.1:0", "", "", true, "127.0.0.1", 0, true},
        {"host:99999", "", "", false, "", 0, false},
        {"::1:80", "", "", false, "", 0, false},
        {":80", "", "", false, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen);
        web::ServeOptions o;
        ASSERT_EQ(web::ParseListen(c.listen, o), c.parses);
        if (!c.parses) continue;
        EXPECT_EQ(o.host, c.host);
        EXPECT_EQ(o.port, c.port);
        o.certFile = o.keyFile = c.cert;
        o.tokenFile = c.token;
        // CheckServeOptions returns the problem as text, so an empty string means the options are
        // allowed.
        EXPECT_EQ(web::CheckServeOptions(o).empty(), c.allowed) << web::CheckServeOptions(o);
    }
}

TEST_F(FleetPageTest, TlsAndABearerToken) {
    const std::string make = "cd '" + dir_.path() +
                             "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2"
                             " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >openssl.txt 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // The file ends in a newline but the client sends the token without one, so the match below
    // relies on the server leaving the newline out.
    std::ofstream(dir_.File("token")) << "s3cret-token\n";
    web::ServeOptions options;
    options.certFile = dir_.File("cert.pem");
    options.keyFile = dir_.File("key.pem");
    options.tokenFile = dir_.File("token");
    options.port = 0;
    web::FleetServer server(*store_, options);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    httplib::SSLClient tls("127.0.0.1", server.port());
    // The certificate is self-signed, so it serves as its own authority.
    tls.set_ca_cert_path(dir_.File("cert.pem").c_str());
    tls.enable_server_certificate_verification(true);
    auto res = tls.Get("/api/machines");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body.find("s3cret"), std::string::npos);
    // This has the same 12 characters in length as the right token, so a check of the length alone
    // would not refuse it.
    tls.set_bearer_token_auth("wrong-token!");
    EXPECT_EQ(tls.Get("/api/machines")->status, 401);
    tls.set_bearer_token_auth("s3cret-token");
    res = tls.Get("/api/machines");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body)["total"], 6);
    // In the clear, a TLS port gives nothing.
    httplib::Client plain("127.0.0.1", server.port());
    // A server waiting for a TLS handshake may never answer plain HTTP, so the wait is kept short
    // and no response counts as a pass.
    plain.set_read_timeout(2, 0);
    auto clear = plain.Get("/api/machines");
    EXPECT_TRUE(!clear || clear->status != 200);
    // A certificate that does not go with the key, an empty token: refused at the start.
    std::ofstream(dir_.File("empty-token")) << "\n";
    options.tokenFile = dir_.File("empty-token");
    web::FleetServer noToken(*store_, options);
    EXPECT_FALSE(noToken.Start(error));
    EXPECT_NE(error.find("token"), std::string::npos);
    // The good token is put back so that the key file, which now holds no key, is the one thing
    // left to refuse.
    options.tokenFile = dir_.File("token");
    options.keyFile = dir_.File("token");
    web::FleetServer badKey(*store_, options);
    EXPECT_FALSE(badKey.Start(error));
}

}  // namespace
