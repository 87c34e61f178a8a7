/*
 * Exercises the Workload API server end to end: a generated gRPC client talks to a running Server
 * over a unix socket in a temporary directory. The fixture's World supplies the certificates, keys
 * and tokens that answers are compared with, and the FakeSource stands for the daemon, so a test
 * changes what the server sees by publishing a snapshot or replacing the minter. Start puts Serve
 * on a thread of its own, and StopAndJoin or TearDown must stop the server before that thread is
 * joined. Tests of timing order their publications, reads and signals so that the result does not
 * depend on which thread runs first.
 */
#include "workload/server.h"

#include <grpcpp/grpcpp.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "testutil/testutil.h"
#include "workload/testenv.h"
#include "workload/workload.grpc.pb.h"

namespace mervok::workload {
namespace {

using namespace std::chrono_literals;
using grpc::StatusCode;
using testenv::kOtherID;
using testenv::kSessionID;
using testenv::kTrustDomain;

// The server gives this one text for an absent header and for a wrong or repeated one alike, so
// the header tests compare with it in each case.
const std::string kHeaderMissing = "security header missing from request";
const std::string kNoIdentity = "no identity issued";

// How the header is sent.
enum class Header { kTrue, kNone, kFalse, kTwice, kCapitalised };

// Joins the certificates in the chain's own order with nothing between them. DER carries its own
// lengths, so a reader can still split the result; a chain in another order would give different
// bytes and fail the comparison.
std::string chainDER(const spiffe::SVID& svid) {
  std::string out;
  for (const auto& c : svid.Chain) out += tlsutil::CertDER(c.get());
  return out;
}

// True when `der` is an unencrypted PKCS#8 key whose public half is `want`'s.
bool isPKCS8Of(const std::string& der, const EVP_PKEY* want) {
  // d2i moves this pointer past the bytes it consumed, which the check below relies on.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, tlsutil::Free<PKCS8_PRIV_KEY_INFO_free>> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // A parse that stops short of the end is refused too, so a valid key followed by stray bytes
  // does not pass.
  if (!info || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return false;
  tlsutil::PKeyPtr key(EVP_PKCS82PKEY(info.get()));
  // Only the public halves are compared, which is enough: a private key that yields the wanted
  // public key is the wanted key, however it was encoded.
  return key && tlsutil::SamePublicKey(key.get(), want);
}

// Connects to a unix socket; the errno of the failure, or 0.
int connectError(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte copies the terminating NUL.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // errno is saved before close, which may overwrite it.
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Both code and message must match exactly, since clients see both. When the code differs, the
// message is printed to show what the server answered instead.
void expectStatus(const grpc::Status& s, StatusCode code, const std::string& message) {
  EXPECT_EQ(s.error_code(), code) << s.error_message();
  EXPECT_EQ(s.error_message(), message);
}

// The order of the members matters. The source is built from the world, so the world comes first;
// destruction runs backwards, so the stub goes first, then the serving thread is joined while the
// server it uses still exists, and the directory holding the socket goes last.
struct ServerTest : ::testing::Test {
  testutil::TempDir dir;
  testenv::World world;
  testenv::FakeSource src{world.Snapshot()};
  std::string path = (dir.path() / "agent.sock").string();
  std::unique_ptr<Server> server;
  std::jthread serving;
  std::optional<base::Result<void>> served;  // written by `serving`, read after joining it
  std::unique_ptr<SpiffeWorkloadAPI::Stub> stub;

  // Gives the source a working minter by default; tests of failing or blocking mints replace it
  // later with SetMint.
  void SetUp() override { src.SetMint(world.Minter()); }

  // Brings up a server for one session, by default the one that holds kSessionID. The socket is
  // already listening before the thread starts, so a client that connects before Serve begins to
  // accept waits in the backlog instead of being refused. From Serve on, the descriptor belongs to
  // the server, so the fixture does not close it.
  void Start(Selector select = testenv::SelectID(kSessionID)) {
    server = std::make_unique<Server>(src, std::move(select));
    const int fd = testenv::Listen(path);
    serving = std::jthread([this, fd] { served = server->Serve(fd); });
    stub = SpiffeWorkloadAPI::NewStub(grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
  }
  // Stops the server and waits for Serve, which must have succeeded.
  void StopAndJoin() {
    // Stop has to come before the join, because Serve returns only once it is stopped. The join in
    // turn makes it safe to read `served`, which the other thread wrote.
    server->Stop();
    serving.join();
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(*served) << served->error().message();
  }
  void TearDown() override {
    // Covers tests that leave the server running. After an explicit StopAndJoin, or when Start was
    // never called, the thread is not joinable and there is nothing left to do.
    if (server && serving.joinable()) StopAndJoin();
  }

  // A client context with the header sent as `h`; every call is bounded so that a fault cannot hang a test.
  static std::unique_ptr<grpc::ClientContext> Ctx(Header h = Header::kTrue) {
    // A gRPC client context serves a single call, so each call gets a new one; it must outlive the
    // call or stream that uses it.
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 30s);
    switch (h) {
      case Header::kTrue: c->AddMetadata("workload.spiffe.io", "true"); break;
      case Header::kNone: break;
      case Header::kFalse: c->AddMetadata("workload.spiffe.io", "false"); break;
      // Both values are right on their own; only their number is wrong.
      case Header::kTwice:
        c->AddMetadata("workload.spiffe.io", "true");
        c->AddMetadata("workload.spiffe.io", "true");
        break;
      case Header::kCapitalised: c->AddMetadata("workload.spiffe.io", "True"); break;
    }
    return c;
  }

  // The first message of a stream and the status it ends with when it ends at once.
  template <class Req, class Resp, class Open>
  grpc::Status streamStatus(Header h, Open open) {
    // `open` is a pointer to the stub's method, which lets one helper serve the different
    // streaming calls. It suits only streams that end without sending a message.
    auto c = Ctx(h);
    Req req;
    auto reader = (stub.get()->*open)(c.get(), req);
    Resp resp;
    // A false Read shows that the stream ended before any message; Finish then yields the status
    // the server ended it with.
    EXPECT_FALSE(reader->Read(&resp));
    return reader->Finish();
  }

  grpc::Status fetchJWT(grpc::ClientContext* c, const std::vector<std::string>& audience, const std::string& id,
                        JWTSVIDResponse& resp) {
    JWTSVIDRequest req;
    for (const auto& a : audience) req.add_audience(a);
    // An empty ID is sent as it is and asks for the session's own SVID.
    req.set_spiffe_id(id);
    return stub->FetchJWTSVID(c, req, &resp);
  }

  grpc::Status validate(Header h, const std::string& audience, const std::string& token,
                        ValidateJWTSVIDResponse& resp) {
    ValidateJWTSVIDRequest req;
    req.set_audience(audience);
    req.set_svid(token);
    // The temporary context lives until the end of the full expression, which is long enough
    // because the call blocks until the answer is in.
    return stub->ValidateJWTSVID(Ctx(h).get(), req, &resp);
  }
};

TEST_F(ServerTest, EveryCallButTheWITOnesNeedsExactlyOneTrueHeader) {
  Start();
  // Four bad forms of the header against five calls make twenty refusals. The other arguments are
  // valid, so the header alone can be the cause.
  for (const Header h : {Header::kNone, Header::kFalse, Header::kTwice, Header::kCapitalised}) {
    SCOPED_TRACE(static_cast<int>(h));
    expectStatus(streamStatus<X509SVIDRequest, X509SVIDResponse>(h, &SpiffeWorkloadAPI::Stub::FetchX509SVID),
                 StatusCode::INVALID_ARGUMENT, kHeaderMissing);
    expectStatus(
        streamStatus<X509BundlesRequest, X509BundlesResponse>(h, &SpiffeWorkloadAPI::Stub::FetchX509Bundles),
        StatusCode::INVALID_ARGUMENT, kHeaderMissing);
    expectStatus(streamStatus<JWTBundlesRequest, JWTBundlesResponse>(h, &SpiffeWorkloadAPI::Stub::FetchJWTBundles),
                 StatusCode::INVALID_ARGUMENT, kHeaderMissing);
    JWTSVIDResponse jwt;
    expectStatus(fetchJWT(Ctx(h).get(), {"svc"}, "", jwt), StatusCode::INVALID_ARGUMENT, kHeaderMissing);
    ValidateJWTSVIDResponse v;
    expectStatus(validate(h, "svc", world.JWT(kSessionID, {"svc"}), v), StatusCode::INVALID_ARGUMENT,
                 kHeaderMissing);
  }
  // The refused JWT requests never reached the source's minter: the header is checked first.
  EXPECT_TRUE(src.Calls().empty());
  // The WIT calls answer the same with and without the header, so they do not look at it.
  for (const Header h : {Header::kTrue, Header::kNone}) {
    expectStatus(streamStatus<WITSVIDRequest, WITSVIDResponse>(h, &SpiffeWorkloadAPI::Stub::FetchWITSVID),
                 StatusCode::UNIMPLEMENTED, "method FetchWITSVID not implemented");
    expectStatus(streamStatus<WITBundlesRequest, WITBundlesResponse>(h, &SpiffeWorkloadAPI::Stub::FetchWITBundles),
                 StatusCode::UNIMPLEMENTED, "method FetchWITBundles not implemented");
  }
}

TEST_F(ServerTest, X509SVIDIsTheSessionsOneSVIDWithItsPKCS8KeyAndTheBundle) {
  Start();
  auto c = Ctx();
  auto reader = stub->FetchX509SVID(c.get(), X509SVIDRequest());
  X509SVIDResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  ASSERT_EQ(resp.svids_size(), 1);
  const auto& svid = resp.svids(0);
  EXPECT_EQ(svid.spiffe_id(), kSessionID);
  EXPECT_EQ(svid.x509_svid(), chainDER(*world.Session));
  // Makes sure the world's chain has more than a leaf; with a single certificate, the comparison
  // above could not tell a full chain from a lone leaf.
  EXPECT_EQ(world.Session->Chain.size(), 2u);
  EXPECT_TRUE(isPKCS8Of(svid.x509_svid_key(), world.Session->Key.get()));
  EXPECT_EQ(svid.bundle(), tlsutil::CertDER(world.Root.cert().get()));
  EXPECT_EQ(svid.hint(), "");
  EXPECT_EQ(resp.crl_size(), 0);
  EXPECT_TRUE(resp.federated_bundles().empty());
}

TEST_F(ServerTest, AKeyThatCannotBeEncodedFailsTheStreamWithInternal) {
  // An SVID that lost its key: there is nothing to encode.
  auto broken = std::make_shared<spiffe::SVID>(*world.Session);
  // Only the copy loses its key; the world's own SVID stays whole.
  broken->Key = nullptr;
  auto snap = world.Snapshot();
  // The copy keeps the session's ID, so the Selector still finds it. The call therefore gets past
  // the identity check and fails at the encoding with INTERNAL, not PERMISSION_DENIED. It is
  // published before Start, so the first snapshot read already holds it.
  snap.SVIDs = {broken};
  src.Publish(snap);
  Start();
  const auto s =
      streamStatus<X509SVIDRequest, X509SVIDResponse>(Header::kTrue, &SpiffeWorkloadAPI::Stub::FetchX509SVID);
  expectStatus(s, StatusCode::INTERNAL, "pkcs8: no key");
}

TEST_F(ServerTest, BundleStreamsHoldOneTrustDomainAndTheJWTDocumentOnlyJWTKeys) {
  Start();
  auto c1 = Ctx();
  auto x509 = stub->FetchX509Bundles(c1.get(), X509BundlesRequest());
  X509BundlesResponse xb;
  ASSERT_TRUE(x509->Read(&xb));
  ASSERT_EQ(xb.bundles().size(), 1u);
  // The map is keyed by the trust domain, and its value is the plain DER of the one root.
  EXPECT_EQ(xb.bundles().at(kTrustDomain), tlsutil::CertDER(world.Root.cert().get()));
  EXPECT_EQ(xb.crl_size(), 0);

  auto c2 = Ctx();
  auto jwt = stub->FetchJWTBundles(c2.get(), JWTBundlesRequest());
  JWTBundlesResponse jb;
  ASSERT_TRUE(jwt->Read(&jb));
  ASSERT_EQ(jb.bundles().size(), 1u);
  const auto doc = json::Parse(jb.bundles().at(kTrustDomain));
  ASSERT_TRUE(doc) << doc.error().message();
  // No X.509 authority, no sequence or refresh hint: just the one JWT key.
  ASSERT_EQ((*doc)["keys"].size(), 1u);
  EXPECT_EQ((*doc)["keys"][0]["use"], "jwt-svid");
  EXPECT_EQ((*doc)["keys"][0]["kid"], testenv::kJWTKeyID);
  EXPECT_FALSE(doc->contains("spiffe_sequence"));
  EXPECT_FALSE(doc->contains("spiffe_refresh_hint"));
  // Feeds the document to the full bundle parser to show that the X.509 authorities were really
  // left out: the parser refuses it for exactly that reason.
  auto parsed = spiffe::ParseBundle(kTrustDomain, jb.bundles().at(kTrustDomain));
  EXPECT_FALSE(parsed);  // a JWT-only document is no full bundle
  EXPECT_TRUE(parsed.error().Is(spiffe::ErrNoX509Authority));
}

TEST_F(ServerTest, WithoutTheSessionsSVIDOrABundleEveryFetchIsRefused) {
  struct Case {
    const char* name;
    identity::Snapshot snap;
  };
  identity::Snapshot no_svid = world.Snapshot();
  // The snapshot holds an SVID, but another session's. The server must refuse and not fall back on
  // the one it has.
  no_svid.SVIDs = {world.Other};
  identity::Snapshot no_bundle = world.Snapshot();
  no_bundle.Bundle = nullptr;
  Start();
  // Both cases run on one server, and each new call reads the snapshot published just before it.
  // Even the bundle streams are refused when only the SVID is absent, although they carry no SVID.
  for (const auto& c : {Case{"no SVID", no_svid}, Case{"no bundle", no_bundle}}) {
    SCOPED_TRACE(c.name);
    src.Publish(c.snap);
    expectStatus(
        streamStatus<X509SVIDRequest, X509SVIDResponse>(Header::kTrue, &SpiffeWorkloadAPI::Stub::FetchX509SVID),
        StatusCode::PERMISSION_DENIED, kNoIdentity);
    expectStatus(streamStatus<X509BundlesRequest, X509BundlesResponse>(Header::kTrue,
                                                                       &SpiffeWorkloadAPI::Stub::FetchX509Bundles),
                 StatusCode::PERMISSION_DENIED, kNoIdentity);
    expectStatus(streamStatus<JWTBundlesRequest, JWTBundlesResponse>(Header::kTrue,
                                                                     &SpiffeWorkloadAPI::Stub::FetchJWTBundles),
                 StatusCode::PERMISSION_DENIED, kNoIdentity);
  }
  // Minting needs the SVID but not the bundle; validating needs the bundle but not the SVID.
  JWTSVIDResponse jwt;
  src.Publish(no_svid);
  expectStatus(fetchJWT(Ctx().get(), {"svc"}, "", jwt), StatusCode::PERMISSION_DENIED, kNoIdentity);
  ValidateJWTSVIDResponse v;
  // The token's subject is the other ID, whose holder need not be this session: validation rests
  // on the bundle's keys alone.
  EXPECT_TRUE(validate(Header::kTrue, "svc", world.JWT(kOtherID, {"svc"}), v).ok());
  src.Publish(no_bundle);
  EXPECT_TRUE(fetchJWT(Ctx().get(), {"svc"}, "", jwt).ok());
  expectStatus(validate(Header::kTrue, "svc", world.JWT(kOtherID, {"svc"}), v), StatusCode::PERMISSION_DENIED,
               kNoIdentity);

  // Once the SVID exists, a new call receives it.
  src.Publish(world.Snapshot());
  // The same server refused these calls a moment ago, so a refusal leaves nothing behind that
  // would block later calls.
  auto c = Ctx();
  auto reader = stub->FetchX509SVID(c.get(), X509SVIDRequest());
  X509SVIDResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.svids(0).spiffe_id(), kSessionID);
}

TEST_F(ServerTest, AnOpenStreamEndsWithNoIdentityWhenItsSVIDIsDropped) {
  Start();
  auto c = Ctx();
  auto reader = stub->FetchX509SVID(c.get(), X509SVIDRequest());
  X509SVIDResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  auto snap = world.Snapshot();
  snap.SVIDs = {world.Other};
  // The publication wakes the waiting stream, which finds its SVID gone. It must end with a status
  // and not fall silent, or the client would go on using an identity that was withdrawn.
  src.Publish(snap);
  EXPECT_FALSE(reader->Read(&resp));
  expectStatus(reader->Finish(), StatusCode::PERMISSION_DENIED, kNoIdentity);
}

// Each stream sends again only when what it carries changed. A change that must not be sent is published
// before one that must: the next message read is then the second one, whatever the timing.
TEST_F(ServerTest, StreamsSendAgainOnlyWhenTheirMessageChanged) {
  Start();
  auto c1 = Ctx(), c2 = Ctx(), c3 = Ctx();
  auto svid_stream = stub->FetchX509SVID(c1.get(), X509SVIDRequest());
  auto x509_stream = stub->FetchX509Bundles(c2.get(), X509BundlesRequest());
  auto jwt_stream = stub->FetchJWTBundles(c3.get(), JWTBundlesRequest());
  X509SVIDResponse svid;
  X509BundlesResponse xb;
  JWTBundlesResponse jb;
  // Reading the first message of each stream makes sure that all three have sent the original
  // state before anything changes.
  ASSERT_TRUE(svid_stream->Read(&svid));
  ASSERT_TRUE(x509_stream->Read(&xb));
  ASSERT_TRUE(jwt_stream->Read(&jb));
  const std::string first_jwt_doc = jb.bundles().at(kTrustDomain);

  // 1. Another session's SVID renewed, the sync time moved, the bundle object replaced by an equal one:
  //    nothing to send anywhere.
  auto snap = world.Snapshot();
  // The session's own SVID is the same but moves to second place, so a stream that compared whole
  // lists or positions would send needlessly.
  snap.SVIDs = {testenv::NewSVID(world.Issuer, kOtherID, "E2"), world.Session};
  snap.LastSync = text::TimePoint(std::chrono::seconds(1));
  // A new object with equal content: comparing pointers would report a change here, comparing
  // content does not.
  snap.Bundle = world.Bundle();
  src.Publish(snap);
  // 2. A new JWT key only: the JWT bundles stream sends, the X.509 streams do not.
  spiffe::JWTKey second{"k2", testutil::NewKey(testutil::KeyType::kP256)};
  snap.Bundle = world.Bundle({second});
  src.Publish(snap);
  // Had step 1 caused a message, this Read would return it, with one key, and the count of two
  // below would fail.
  ASSERT_TRUE(jwt_stream->Read(&jb));
  const auto doc = json::Parse(jb.bundles().at(kTrustDomain));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["keys"].size(), 2u);
  // 3. The session's SVID renewed: the X.509-SVID stream sends exactly that; the X.509 bundle is unchanged.
  auto renewed = testenv::NewSVID(world.Issuer, kSessionID, "E1");
  // The first entry stays as published, so the session's SVID is the only difference from the last
  // snapshot.
  snap.SVIDs = {snap.SVIDs[0], renewed};
  src.Publish(snap);
  // The next message must already hold the renewed chain. One sent for step 1 or 2 would still
  // carry the old chain and fail the comparison.
  ASSERT_TRUE(svid_stream->Read(&svid));
  EXPECT_EQ(svid.svids(0).x509_svid(), chainDER(*renewed));
  EXPECT_TRUE(isPKCS8Of(svid.svids(0).x509_svid_key(), renewed->Key.get()));
  // 4. A new root: the X.509 bundles stream's first new message, and the SVID stream's next one.
  testutil::CA root2(world.Now, "Second Root");
  // Works on a copy because the published snapshot may share the bundle object, which the server's
  // threads could be reading.
  auto bundle = std::make_shared<spiffe::Bundle>(*snap.Bundle);
  bundle->X509Authorities.push_back(root2.cert());
  snap.Bundle = bundle;
  src.Publish(snap);
  // This is the stream's second message in the whole test. An extra one from steps 1 to 3 would
  // hold the first root alone, not the two concatenated.
  ASSERT_TRUE(x509_stream->Read(&xb));
  EXPECT_EQ(xb.bundles().at(kTrustDomain),
            tlsutil::CertDER(world.Root.cert().get()) + tlsutil::CertDER(root2.cert().get()));
  // An X.509-SVID message carries the bundle as well, so a new root makes this stream send again
  // with an unchanged chain.
  ASSERT_TRUE(svid_stream->Read(&svid));
  EXPECT_EQ(svid.svids(0).bundle(), xb.bundles().at(kTrustDomain));
  EXPECT_EQ(svid.svids(0).x509_svid(), chainDER(*renewed));
}

// A publication between a stream's taking the change signal and its reading the snapshot still wakes it.
TEST_F(ServerTest, AChangeJustAfterTheStreamReadTheSnapshotIsSent) {
  Start();
  auto renewed = testenv::NewSVID(world.Issuer, kSessionID, "E1");
  auto snap = world.Snapshot();
  snap.SVIDs = {world.Other, renewed};
  // Publishes the renewal right after the stream has read the old snapshot. A stream that took its
  // signal only after reading would wait for a later publication that never comes, and the second
  // Read below would run into the deadline.
  src.AfterNextSnapshot([&] { src.Publish(snap); });
  auto c = Ctx();
  auto reader = stub->FetchX509SVID(c.get(), X509SVIDRequest());
  X509SVIDResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.svids(0).x509_svid(), chainDER(*world.Session));
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.svids(0).x509_svid(), chainDER(*renewed));
}

TEST_F(ServerTest, FetchJWTSVIDMintsForTheSessionsIDAlone) {
  Start();
  struct Case {
    const char* name;
    std::vector<std::string> audience;
    std::string id;
    StatusCode code;
    std::string message;
  };
  // An empty ID and the session's own ID both mint for the session. Another ID and an empty
  // audience are refused with different codes: the first is a matter of permission, the second of
  // a bad request.
  const Case cases[] = {
      {"no ID", {"a", "b"}, "", StatusCode::OK, ""},
      {"own ID", {"svc"}, kSessionID, StatusCode::OK, ""},
      {"other ID", {"svc"}, kOtherID, StatusCode::PERMISSION_DENIED, "this session holds " + kSessionID + " alone"},
      {"no audience", {}, "", StatusCode::INVALID_ARGUMENT, "audience must be specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JWTSVIDResponse resp;
    // The calls recorded so far, so that each case can tell whether it reached the minter: one
    // more after a success, none after a refusal.
    const auto before = src.Calls().size();
    expectStatus(fetchJWT(Ctx().get(), c.audience, c.id, resp), c.code, c.message);
    if (c.code != StatusCode::OK) {
      EXPECT_EQ(src.Calls().size(), before);
      continue;
    }
    ASSERT_EQ(resp.svids_size(), 1);
    EXPECT_EQ(resp.svids(0).spiffe_id(), kSessionID);
    EXPECT_EQ(resp.svids(0).hint(), "");
    ASSERT_EQ(src.Calls().size(), before + 1);
    // For the case without an ID this shows that the server filled in the session's ID before
    // asking the source.
    EXPECT_EQ(src.Calls().back().SPIFFEID, kSessionID);
    EXPECT_EQ(src.Calls().back().Audience, c.audience);
    // The token validates through the same socket.
    ValidateJWTSVIDResponse v;
    // Takes the last audience, \"b\" for the request {\"a\", \"b\"}: matching one of the token's
    // audiences is enough.
    ASSERT_TRUE(validate(Header::kTrue, c.audience.back(), resp.svids(0).svid(), v).ok());
    EXPECT_EQ(v.spiffe_id(), kSessionID);
  }

  // A failed mint must reach the client as UNAVAILABLE with the source's text unchanged, so that
  // the user can see the cause.
  src.SetMint([](const base::Ctx&, std::string_view, const std::vector<std::string>&) -> base::Result<std::string> {
    return base::Error("spire: mint JWT-SVID: rpc error: code = Unavailable desc = down");
  });
  JWTSVIDResponse resp;
  expectStatus(fetchJWT(Ctx().get(), {"svc"}, "", resp), StatusCode::UNAVAILABLE,
               "spire: mint JWT-SVID: rpc error: code = Unavailable desc = down");
}

TEST_F(ServerTest, ValidateJWTSVIDAnswersTheSubjectAndClaims) {
  Start();
  ValidateJWTSVIDResponse v;
  // The token is for the other ID and names two audiences, of which the request gives the second.
  ASSERT_TRUE(validate(Header::kTrue, "b", world.JWT(kOtherID, {"a", "b"}), v).ok());
  EXPECT_EQ(v.spiffe_id(), kOtherID);
  // Read through the library's JSON form (see toStruct for why not through the Struct's accessors).
  std::string text;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(v.claims(), &text).ok());
  const auto claims = json::Parse(text);
  ASSERT_TRUE(claims) << text;
  EXPECT_EQ((*claims)["sub"], kOtherID);
  EXPECT_EQ((*claims)["aud"], json::Value::array({"a", "b"}));
  // A protobuf Struct holds numbers as doubles, so the time is read as one and compared with a
  // lower bound instead of an exact value.
  EXPECT_GT((*claims)["exp"].get<double>(), 1.7e9);
  EXPECT_EQ(claims->size(), 4u);  // sub, aud, exp, iat

  struct Case {
    const char* name;
    std::string audience;
    std::string token;
    std::string message;
  };
  const std::string good = world.JWT(kSessionID, {"svc"});
  // Each case breaks one thing. \"a.b\" has two parts where a signed token has three. The foreign
  // token has the right audience and a far expiry, but its key ID \"k9\" is not in the bundle, and
  // the message names it.
  const Case cases[] = {
      {"no audience", "", good, "audience and svid must be specified"},
      {"no token", "svc", "", "audience and svid must be specified"},
      {"other audience", "other", good, "jwt: audience mismatch"},
      {"malformed", "svc", "a.b", "jwt: malformed"},
      {"foreign key", "svc",
       testutil::SignJWT("ES256", testutil::NewKey(testutil::KeyType::kP256).get(), R"({"alg":"ES256","kid":"k9"})",
                         R"({"sub":"spiffe://example.test/x","aud":"svc","exp":9999999999})"),
       "jwt: key \"k9\" not in bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValidateJWTSVIDResponse resp;
    expectStatus(validate(Header::kTrue, c.audience, c.token, resp), StatusCode::INVALID_ARGUMENT, c.message);
  }
}

TEST_F(ServerTest, StopEndsOpenStreamsAndServe) {
  Start();
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<X509SVIDResponse>>> readers;
  for (int i = 0; i < 3; ++i) {
    contexts.push_back(Ctx());
    readers.push_back(stub->FetchX509SVID(contexts.back().get(), X509SVIDRequest()));
    X509SVIDResponse resp;
    // Waiting for a message from each stream proves that all three calls are running on the server
    // when Stop comes.
    ASSERT_TRUE(readers.back()->Read(&resp));
  }
  StopAndJoin();
  for (auto& r : readers) {
    X509SVIDResponse resp;
    EXPECT_FALSE(r->Read(&resp));
    // The server drops the connection at once, so the client sees a lost transport and not an
    // orderly end of the stream.
    EXPECT_EQ(r->Finish().error_code(), StatusCode::UNAVAILABLE);
  }
  // ECONNREFUSED, and not ENOENT, also shows that the socket's file is still there: the server
  // closes its descriptor but leaves the path.
  EXPECT_EQ(connectError(path), ECONNREFUSED);  // the listener is closed
  server->Stop();                                // again: nothing more happens
}

TEST_F(ServerTest, StopBeforeServeClosesTheListenerAndServeReturns) {
  server = std::make_unique<Server>(src, testenv::SelectID(kSessionID));
  const int fd = testenv::Listen(path);
  server->Stop();
  // Runs on the test's own thread, since a Serve that comes after Stop must return by itself.
  // TearDown has no serving thread to stop here.
  const auto r = server->Serve(fd);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(connectError(path), ECONNREFUSED);
}

TEST_F(ServerTest, AMintInProgressEndsWhenTheClientCancelsOrTheServerStops) {
  Start();
  // Each round's minter blocks until its call is stopped, and tells when it began and when it saw the stop.
  std::shared_ptr<base::Signal> entered, saw_stop;
  // Must run before the call it is meant for, as it replaces both the signals and the minter.
  auto arm = [&] {
    entered = std::make_shared<base::Signal>();
    saw_stop = std::make_shared<base::Signal>();
    // The minter holds its own references to the signals, so arming the second round does not take
    // them from under the first.
    src.SetMint([entered = entered, saw_stop = saw_stop](const base::Ctx& ctx, std::string_view,
                                                         const std::vector<std::string>&) -> base::Result<std::string> {
      entered->Fire();
      // An hour is far beyond the client's 30 second deadline, so in practice the sleep ends only
      // because the call was stopped.
      base::SleepFor(ctx.Stop, std::chrono::hours(1));
      if (ctx.Stop.stop_requested()) saw_stop->Fire();
      return base::Error(base::ErrCanceled);
    });
  };
  arm();
  // The client cancels.
  auto c = Ctx();
  std::jthread call([&] {
    JWTSVIDResponse resp;
    EXPECT_EQ(fetchJWT(c.get(), {"svc"}, "", resp).error_code(), StatusCode::CANCELLED);
  });
  // Waits until the mint has begun; a cancellation sent earlier could end the call before it
  // reached the minter and prove nothing.
  ASSERT_TRUE(entered->Wait({}));
  c->TryCancel();
  // The client's CANCELLED status alone would not show that the server noticed, so the test also
  // waits for the minter to see its stop.
  ASSERT_TRUE(saw_stop->Wait({}));
  call.join();

  // The server stops.
  arm();
  std::jthread call2([&] {
    JWTSVIDResponse resp;
    // Checks only that the call failed, as the exact code depends on how the client learns of the
    // closing.
    EXPECT_FALSE(fetchJWT(Ctx().get(), {"svc"}, "", resp).ok());
  });
  ASSERT_TRUE(entered->Wait({}));
  StopAndJoin();
  // Looks without waiting: Stop returns only after every call has finished, so the minter must
  // have seen the stop by now.
  EXPECT_TRUE(saw_stop->Fired());
}

TEST_F(ServerTest, ManyStreamsAtOnceEachReceiveTheRenewal) {
  Start();
  constexpr int kStreams = 40;
  auto renewed = testenv::NewSVID(world.Issuer, kSessionID, "E1");
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<X509SVIDResponse>>> readers;
  for (int i = 0; i < kStreams; ++i) {
    contexts.push_back(Ctx());
    readers.push_back(stub->FetchX509SVID(contexts.back().get(), X509SVIDRequest()));
  }
  // All streams are opened before the first is read, so they are in progress together. Once each
  // has delivered the old chain, its next message can only be the renewal.
  for (auto& r : readers) {
    X509SVIDResponse resp;
    ASSERT_TRUE(r->Read(&resp));
    EXPECT_EQ(resp.svids(0).x509_svid(), chainDER(*world.Session));
  }
  auto snap = world.Snapshot();
  snap.SVIDs = {world.Other, renewed};
  src.Publish(snap);
  std::vector<std::jthread> readers_threads;
  for (auto& r : readers) {
    // Each thread reads its own stream. Capturing a reference to the vector's element is sound
    // because the vector no longer grows and the threads are joined before it goes.
    readers_threads.emplace_back([&r, &renewed] {
      X509SVIDResponse resp;
      ASSERT_TRUE(r->Read(&resp));
      EXPECT_EQ(resp.svids(0).x509_svid(), chainDER(*renewed));
    });
  }
  readers_threads.clear();  // joins
  // Cancelled streams end; the server goes on serving new ones.
  for (auto& c : contexts) c->TryCancel();
  // Finish returns the client's own cancellation, while the server stays up, as the new stream
  // below shows by getting the renewed SVID in its first message.
  for (auto& r : readers) EXPECT_EQ(r->Finish().error_code(), StatusCode::CANCELLED);
  auto c = Ctx();
  auto reader = stub->FetchX509SVID(c.get(), X509SVIDRequest());
  X509SVIDResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.svids(0).x509_svid(), chainDER(*renewed));
}

}  // namespace
}  // namespace mervok::workload
