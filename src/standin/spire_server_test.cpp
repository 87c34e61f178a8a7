// The SPIRE server stand-in refuses what the real server refuses: a proof of possession that does not verify
// with the machine key, a machine certificate that does not chain (now) to the machine CA, a certificate
// request whose signature is broken, and a caller whose client certificate is not an attested agent's SVID.
// The exchanges are driven by hand with the generated stubs, so each fault reaches the server as it is.
#include "standin/spire_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>

#include "json/json.h"
#include "spiffe/x509pop.h"
#include "spire/api/server/agent.grpc.pb.h"
#include "spire/api/server/entry.grpc.pb.h"
#include "spire/api/server/svid.grpc.pb.h"
#include "spire/session.h"
#include "standin/grpc_tsan.h"
#include "testutil/ca.h"

namespace mervok::standin {
namespace {

using namespace std::chrono_literals;
namespace agentpb = ::spire::api::server::agent::v1;
namespace entrypb = ::spire::api::server::entry::v1;
namespace svidpb = ::spire::api::server::svid::v1;

// The DER of a fresh certificate request with the last byte of its signature changed.
std::string brokenCSR() {
  auto csr = spiffe::newCSR();
  if (!csr) throw std::runtime_error(csr.error().message());
  // XOR with 1 always changes the byte and leaves the length alone, so the DER framing still holds
  // and the request can fail only where its signature is verified. A cut or padded request would
  // test the parser instead.
  csr->DER.back() = static_cast<char>(csr->DER.back() ^ 0x01);
  return csr->DER;
}

// A ClientContext serves a single RPC, so each call makes its own. The 30 second deadline turns an
// exchange that hangs into a failed status. Where a blocking call is given callContext().get(),
// the temporary lives until the end of that full expression, which outlasts the call.
std::unique_ptr<grpc::ClientContext> callContext() {
  auto cc = std::make_unique<grpc::ClientContext>();
  cc->set_deadline(std::chrono::system_clock::now() + 30s);
  return cc;
}

// Every test gets a fixture of its own, with a new server, so the server's counters start afresh
// and entries added by one test are not seen by another.
struct SpireServerTest : ::testing::Test {
  void SetUp() override {
    auto tb = SpireTestbed::Make();
    // A fatal failure in SetUp keeps gtest from running the test body, which is why the tests
    // dereference `bed` without a check.
    ASSERT_TRUE(tb) << tb.error().message();
    bed.emplace(std::move(*tb));
    client = bed->Client();
    bundle = bed->Server->Bundle();
  }
  SpireServer& server() { return *bed->Server; }

  // One AttestAgent exchange: the first message carries `credential`'s chain and `csr`; every challenge is
  // answered by `respond`.
  struct Exchange {
    grpc::Status status;
    bool result = false;
  };
  // Plays the agent's side of the stream by hand. A refusal is no error here: Read or Write
  // returns false, the loop ends, and the server's reason comes back in `status`. An exception
  // thrown by `respond` passes through to the test.
  Exchange attest(const machine::Credential& credential, const std::string& csr,
                  const std::function<std::string(const std::string&)>& respond) {
    // The null SVID means no client certificate: an agent has none before it is attested.
    auto conn = client.dial(*bundle, nullptr);
    EXPECT_TRUE(conn);
    auto cc = callContext();
    auto stub = agentpb::Agent::NewStub(*conn);
    auto stream = stub->AttestAgent(cc.get());
    agentpb::AttestAgentRequest first;
    first.mutable_params()->mutable_data()->set_type("x509pop");
    first.mutable_params()->mutable_data()->set_payload(spiffe::x509popPayload(credential.Chain));
    first.mutable_params()->mutable_params()->set_csr(csr);
    Exchange out;
    if (stream->Write(first)) {
      agentpb::AttestAgentResponse resp;
      while (stream->Read(&resp)) {
        // Anything but a challenge ends the exchange. It counts as a result only when the SVID
        // holds at least one certificate, so an empty result message does not pass for success.
        if (resp.step_case() != agentpb::AttestAgentResponse::kChallenge) {
          out.result = resp.has_result() && resp.result().svid().cert_chain_size() > 0;
          break;
        }
        agentpb::AttestAgentRequest next;
        next.set_challenge_response(respond(resp.challenge()));
        // A false Write means the stream is already closed by the other side; the cause is read
        // from Finish below.
        if (!stream->Write(next)) break;
      }
    }
    // Closing the sending side first tells the server that no further answer comes. Finish then
    // blocks for the final status, and without the half-close a server still waiting for a message
    // could hold it until the deadline.
    stream->WritesDone();
    out.status = stream->Finish();
    return out;
  }
  // Gives the honest answer for `key`, whichever key that is: a test passes a key that does not
  // belong to the certificate to get a well-formed but wrong proof. The closure holds its own copy
  // of the key handle, so it may outlive the argument.
  std::function<std::string(const std::string&)> proofBy(tlsutil::Key key) {
    return [key](const std::string& challenge) {
      auto r = spiffe::RespondX509pop(key, challenge);
      if (!r) throw std::runtime_error(r.error().message());
      return *r;
    };
  }
  std::string goodCSR() { return spiffe::newCSR()->DER; }

  // Declared first and so destroyed last: the client and the bundle go before the testbed they
  // were obtained from. It is optional because Make can fail and so has to run in SetUp.
  std::optional<SpireTestbed> bed;
  spire::Client client;
  spiffe::BundlePtr bundle;
};

// A good proof changed in one place after it was made.
std::function<std::string(const std::string&)> altered(std::function<std::string(const std::string&)> good,
                                                      std::function<void(json::Value& sig)> change) {
  // The good proof is made anew for each challenge, since it depends on it; then only the
  // "ecdsa_signature" object is handed to `change` and the document is written out again.
  return [good = std::move(good), change = std::move(change)](const std::string& challenge) {
    auto doc = json::Parse(good(challenge));
    if (!doc) throw std::runtime_error("proof is not JSON");
    change((*doc)["ecdsa_signature"]);
    return json::Marshal(*doc);
  };
}

TEST_F(SpireServerTest, ProofOfPossessionMustVerifyWithTheMachineKey) {
  const auto machine_proof = proofBy(bed->Credential.Key);
  // All refused cases must end in this one code and text, the unparsable answer included, so the
  // reply does not tell which part of the proof was wrong.
  const grpc::Status refused(grpc::StatusCode::PERMISSION_DENIED,
                             "failed to attest: x509pop: challenge response verification failed");
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> respond;
    bool ok;
  };
  // The altered cases start from the machine key's own proof, so a single fault separates each
  // from the first case: a nonce of 32 bytes 0x05, one flipped bit in s, or the two numbers
  // exchanged.
  const Case cases[] = {
      {"the machine key's proof", machine_proof, true},
      {"signed by another key", proofBy(testutil::NewKey(testutil::KeyType::kP256)), false},
      {"response nonce replaced after signing",
       altered(machine_proof, [](json::Value& sig) { sig["nonce"] = json::Base64(std::string(32, '\x05')); }),
       false},
      {"s changed", altered(machine_proof,
                            [](json::Value& sig) {
                              std::string s = *json::UnBase64(sig["s"].get<std::string>());
                              s.back() = static_cast<char>(s.back() ^ 0x01);
                              sig["s"] = json::Base64(s);
                            }),
       false},
      {"r and s swapped", altered(machine_proof,
                                  [](json::Value& sig) {
                                    // The copy is needed because sig["r"] is overwritten before
                                    // its old value is stored in sig["s"].
                                    json::Value r = sig["r"];
                                    sig["r"] = sig["s"];
                                    sig["s"] = r;
                                  }),
       false},
      {"not JSON", [](const std::string&) { return std::string("{"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server and its counter keeps growing, so the difference is compared. The
    // first case moves it from 0 to 1; a later refusal must leave it there, giving 1 - 1 = 0.
    const int before = server().Stats().Attested;
    const Exchange e = attest(bed->Credential, goodCSR(), c.respond);
    EXPECT_EQ(e.result, c.ok);
    EXPECT_EQ(server().Stats().Attested - before, c.ok ? 1 : 0);
    if (c.ok) {
      EXPECT_TRUE(e.status.ok()) << e.status.error_message();
    } else {
      EXPECT_EQ(e.status.error_code(), refused.error_code());
      EXPECT_EQ(e.status.error_message(), refused.error_message());
    }
  }
}

TEST_F(SpireServerTest, MachineCertificateMustChainToTheMachineCANow) {
  testutil::CA other(std::chrono::system_clock::now(), "Other Machine CA");
  // Both bounds are offsets and both lie in the past, so the validity ended an hour ago while the
  // issuer is still the right machine CA. Only the date is at fault.
  testutil::CertTemplate expired;
  expired.NotBefore = -2h;
  expired.NotAfter = -1h;
  struct Case {
    const char* name;
    machine::Credential credential;
    // The tail of the status message, which is OpenSSL's own text for the verification error.
    std::string want;
  };
  const Case cases[] = {
      {"another CA", MachineCredential(other, bed->Names).value(), "unable to get local issuer certificate"},
      {"expired", MachineCredential(bed->MachineCA, bed->Names, expired).value(), "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The proof is made with the key of the very certificate presented, so possession holds and
    // the refusal can come only from the chain check.
    const Exchange e = attest(c.credential, goodCSR(), proofBy(c.credential.Key));
    EXPECT_FALSE(e.result);
    EXPECT_EQ(e.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(e.status.error_message(), "failed to attest: x509pop: certificate verification failed: " + c.want);
  }
  // The server is new to this test, so the absolute count can be compared: neither case was
  // counted as an attestation.
  EXPECT_EQ(server().Stats().Attested, 0);
}

// Sends a broken request through each of the three calls that sign one: attestation, agent renewal
// and the workload batch. The first two fail as whole calls, while the batch reports the fault in
// one result.
TEST_F(SpireServerTest, CertificateRequestsMustBeSignedByTheirKey) {
  // Attestation: the agent SVID's request.
  const Exchange e = attest(bed->Credential, brokenCSR(), proofBy(bed->Credential.Key));
  EXPECT_FALSE(e.result);
  EXPECT_EQ(e.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(e.status.error_message(), "failed to sign CSR: invalid CSR signature");

  // The renewal and the batch need a caller with an agent SVID, so a proper attestation follows
  // the refused one. It uses the same machine credential, which shows that the refusal did not
  // block it.
  auto agent = client.Attest({}, *bundle, bed->Credential);
  ASSERT_TRUE(agent) << agent.error().message();
  auto conn = client.dial(*bundle, *agent);
  ASSERT_TRUE(conn);

  // Renewal.
  agentpb::RenewAgentRequest renew;
  renew.mutable_params()->set_csr(brokenCSR());
  agentpb::RenewAgentResponse renewed;
  const grpc::Status s = agentpb::Agent::NewStub(*conn)->RenewAgent(callContext().get(), renew, &renewed);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "failed to sign CSR: invalid CSR signature");
  EXPECT_FALSE(renewed.has_svid());

  // Workload SVIDs: only the entry with the broken request fails.
  bed->AddEntry("e1", "/w/one");
  bed->AddEntry("e2", "/w/two");
  svidpb::BatchNewX509SVIDRequest batch;
  auto* p1 = batch.add_params();
  p1->set_entry_id("e1");
  p1->set_csr(brokenCSR());
  auto* p2 = batch.add_params();
  p2->set_entry_id("e2");
  p2->set_csr(goodCSR());
  svidpb::BatchNewX509SVIDResponse minted;
  // The call itself must be OK even though one request is bad, because failures travel in each
  // result's status.
  ASSERT_TRUE(svidpb::SVID::NewStub(*conn)->BatchNewX509SVID(callContext().get(), batch, &minted).ok());
  // Fatal, because the lines below index results 0 and 1. They are expected in the order of the
  // parameters.
  ASSERT_EQ(minted.results_size(), 2);
  EXPECT_EQ(minted.results(0).status().code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The wording differs from the two agent calls above: "parse" here, "sign" there. The test fixes
  // both texts.
  EXPECT_EQ(minted.results(0).status().message(), "failed to parse CSR: invalid CSR signature");
  EXPECT_EQ(minted.results(0).svid().cert_chain_size(), 0);
  EXPECT_EQ(minted.results(1).status().code(), 0);
  EXPECT_EQ(minted.results(1).svid().cert_chain_size(), 1);
}

TEST_F(SpireServerTest, CallersMustPresentAnAttestedAgentsSVID) {
  auto agent = client.Attest({}, *bundle, bed->Credential);
  ASSERT_TRUE(agent) << agent.error().message();
  bed->AddEntry("e1", "/w/one");
  auto session = client.Session(*bundle, *agent);
  ASSERT_TRUE(session);
  // Gets a genuine workload SVID from the server's own CA for the table below. It passes
  // certificate verification, so only the check of who the caller is can refuse it.
  auto minted = session->MintX509({}, {{"e1", "spiffe://example.test/w/one"}});
  ASSERT_FALSE(minted.Err) << minted.Err->message();
  ASSERT_EQ(minted.SVIDs.size(), 1u);

  // The agent's own ID, but issued by a CA the server does not know.
  testutil::CA foreign(std::chrono::system_clock::now(), "Foreign CA");
  // Same ID as the attested agent with another issuer, so a server that looked at the ID alone
  // would accept it.
  auto forged_cert = foreign.Leaf(bed->AgentID());
  auto forged = std::make_shared<const spiffe::SVID>(
      spiffe::SVID{bed->AgentID(), "", forged_cert.Chain, forged_cert.Key});

  struct Case {
    const char* name;
    spiffe::SVIDPtr presented;
    grpc::StatusCode want;
    std::string message;  // empty: not compared (the TLS layer's own text)
  };
  // The cases stop at different layers. Without a certificate the connection still opens and the
  // call is refused; a workload SVID is authenticated but not entitled; the foreign certificate
  // fails in the TLS handshake, which gRPC reports as UNAVAILABLE.
  const Case cases[] = {
      {"the agent SVID", *agent, grpc::StatusCode::OK, ""},
      {"no certificate", nullptr, grpc::StatusCode::UNAUTHENTICATED, "an agent SVID is required"},
      {"a workload SVID of the server's CA", minted.SVIDs[0], grpc::StatusCode::PERMISSION_DENIED,
       "caller is not an agent"},
      {"the agent's ID from another CA", forged, grpc::StatusCode::UNAVAILABLE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = client.dial(*bundle, c.presented);
    // Dialling is expected to succeed for all four cases, even the forged one: the refusal appears
    // in the status of the first call.
    ASSERT_TRUE(conn);
    entrypb::GetAuthorizedEntriesRequest req;
    req.mutable_output_mask()->set_spiffe_id(true);
    entrypb::GetAuthorizedEntriesResponse resp;
    const grpc::Status s = entrypb::Entry::NewStub(*conn)->GetAuthorizedEntries(callContext().get(), req, &resp);
    EXPECT_EQ(s.error_code(), c.want) << s.error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(s.error_message(), c.message);
    }
    // One entry, e1, was added, so an accepted caller sees exactly one. A refused call must leave
    // the response empty.
    EXPECT_EQ(resp.entries_size(), c.want == grpc::StatusCode::OK ? 1 : 0);
  }
}

}  // namespace
}  // namespace mervok::standin
