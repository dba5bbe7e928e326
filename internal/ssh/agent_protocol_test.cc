/*
 * Checks the agent's message handling without a socket: requests are built as raw wire bytes,
 * given to AgentHandler, and the replies are parsed again or compared byte for byte. Handle takes
 * and returns bare message bodies; the four-byte length around them is tested apart, through
 * ScanFrame and FrameMessage. The tests share one set of fixture identities and pick keys from it
 * by position, so the order in which it is built matters.
 */
#include "internal/ssh/agent_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/ssh/signature.h"
#include "internal/ssh/test_support.h"
#include "internal/ssh/wire_internal.h"

namespace vault::ssh {
namespace {

using testing::Fixture;
using testing::FixtureKey;

// A refusal is the type byte alone, so comparing with this also shows that nothing follows it.
const std::string kFailure(1, static_cast<char>(kAgentFailure));

// The order is fixed: 0 is Ed25519, 1 is ECDSA, 2 is RSA. Only the RSA key takes the confirmation
// passed in, so one set holds both a key that asks and keys that don't. A key that fails to load
// is reported and left out, which shifts the positions after it.
std::vector<AgentIdentity> fixtureIdentities(Confirmation rsa) {
  std::vector<AgentIdentity> ids;
  for (const char* name : {"ed25519.key", "ecdsa.key", "rsa.key"}) {
    Result<AgentIdentity> id = AgentIdentityOf(
        FixtureKey(name),
        std::string_view(name) == "rsa.key" ? rsa : Confirmation::kNone);
    EXPECT_TRUE(id.ok()) << id.error().message();
    if (id.ok()) ids.push_back(std::move(*id));
  }
  return ids;
}

// Builds the body only, without the frame length. The flags come last and take four bytes, which
// the refusal cases rely on when they cut them off.
std::string signRequest(std::string_view blob, std::string_view data,
                        uint32_t flags) {
  return writeWire([&](wireWriter& w) {
    w.byte(kAgentcSignRequest);
    w.string(blob);
    w.string(data);
    w.u32(flags);
  });
}

// The signature inside a SIGN_RESPONSE, or "" when the reply is another.
std::string signatureIn(const std::string& reply) {
  wireReader r(reply);
  auto type = r.byte();
  auto sig = r.string();
  // A one-byte failure has no string after its type, so sig is unset and the result is "". Bytes
  // left over after the signature count as no signature too.
  if (!type || *type != kAgentSignResponse || !sig || !r.empty()) return "";
  return std::string(*sig);
}

TEST(AgentHandler, ListsEachIdentityWithItsComment) {
  const std::vector<AgentIdentity> ids = fixtureIdentities(Confirmation::kNone);
  const AgentHandler h(ids, nullptr);
  const std::string reply =
      h.Handle(std::string(1, static_cast<char>(kAgentcRequestIdentities)));
  wireReader r(reply);
  EXPECT_EQ(r.byte(), kAgentIdentitiesAnswer);
  EXPECT_EQ(r.u32(), 3u);
  // The same order as in fixtureIdentities: the reply must list the keys as they are held.
  for (const char* pub : {"ed25519.pub", "ecdsa.pub", "rsa.pub"}) {
    SCOPED_TRACE(pub);
    auto blob = r.string();
    auto comment = r.string();
    ASSERT_TRUE(blob && comment);
    Result<PublicKey> key = ParsePublicKey(*blob);
    ASSERT_TRUE(key.ok());
    // The fixture file ends with a newline, which the rebuilt line lacks.
    EXPECT_EQ(AuthorizedKeysLine(*key, *comment) + "\n", Fixture(pub));
  }
  EXPECT_TRUE(r.empty());
  // With no keys the answer is still a list, not a failure: type 12, then a 32-bit count of 0. The
  // length 5 is spelled out because the literal holds zero bytes, at which a plain C string would
  // end.
  EXPECT_EQ(AgentHandler({}, nullptr).Handle("\x0b"),
            std::string("\x0c\0\0\0\0", 5));
}

TEST(AgentHandler, SignsWithTheKeyNamedAndItsFlags) {
  const std::vector<AgentIdentity> ids = fixtureIdentities(Confirmation::kNone);
  const AgentHandler h(ids, nullptr);
  const std::string ed =
      signatureIn(h.Handle(signRequest(ids[0].Public.Blob, "kestrava", 0)));
  Result<std::string> want = Sign(ids[0].Private.Reveal(), "kestrava", 0);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(ed, *want);  // Ed25519 is deterministic
  const std::string rsa = signatureIn(
      h.Handle(signRequest(ids[2].Public.Blob, "kestrava", kRsaSha2_512)));
  // A signature is itself two wire strings: the algorithm's name, here chosen by the request's
  // flag, then the raw signature.
  wireReader r(rsa);
  EXPECT_EQ(r.string(), "rsa-sha2-512");
  // This RSA scheme has no random part, so its bytes can be held against a stored signature.
  EXPECT_EQ(r.string(), Fixture("rsa-sha512.sig"));
  // ECDSA signatures commonly differ from one run to the next, so only the presence of one is
  // checked.
  EXPECT_NE(signatureIn(h.Handle(signRequest(ids[1].Public.Blob, "x", 0))), "");
}

// Everything but listing and signing, and everything malformed, gets the
// one-byte failure.
TEST(AgentHandler, RefusesEverythingElse) {
  const std::vector<AgentIdentity> ids = fixtureIdentities(Confirmation::kNone);
  const AgentHandler h(ids, nullptr);
  const std::string blob = ids[0].Public.Blob;
  const std::string good = signRequest(blob, "data", 0);
  // A well-formed blob of a key that is not in ids, so the refusal comes from the lookup and not
  // from parsing.
  const std::string other = GenerateEd25519("").Public.Blob;
  auto typed = [](int type, std::string_view rest = {}) {
    std::string out(1, static_cast<char>(type));
    out.append(rest);
    return out;
  };
  struct Case {
    const char* name;
    std::string request;
  };
  // The malformed requests each break one thing. Taking four bytes off good removes exactly the
  // flags, and the truncated key announces 0x40 = 64 bytes with none behind them.
  const Case cases[] = {
      {"empty", ""},
      {"add identity", typed(17) + std::string(ids[0].Private.Reveal()) +
                           writeWire([](wireWriter& w) { w.string("c"); })},
      {"remove identity",
       typed(18, writeWire([&](wireWriter& w) { w.string(blob); }))},
      {"remove all", typed(19)},
      {"add smartcard key", typed(20)},
      {"remove smartcard key", typed(21)},
      {"lock", typed(22, writeWire([](wireWriter& w) { w.string("pw"); }))},
      {"unlock", typed(23, writeWire([](wireWriter& w) { w.string("pw"); }))},
      {"add constrained", typed(25)},
      {"extension",
       typed(27, writeWire([](wireWriter& w) { w.string("query"); }))},
      {"protocol 1 list", typed(1)},
      {"protocol 1 challenge", typed(3)},
      {"unknown", typed(200)},
      {"list with a trailing byte", typed(11, "x")},
      {"sign for a key not held", signRequest(other, "data", 0)},
      {"sign with a trailing byte", good + "x"},
      {"sign without flags", good.substr(0, good.size() - 4)},
      {"sign with a truncated key", typed(13, std::string("\0\0\0\x40", 4))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.Handle(c.request), kFailure);
  }
  // The unaltered request still signs, so the cases made from it fail only for what was changed.
  EXPECT_NE(h.Handle(good), kFailure);
}

TEST(AgentHandler, AsksBeforeEachUseOfAKeyThatWantsIt) {
  const std::vector<AgentIdentity> ids =
      fixtureIdentities(Confirmation::kEachUse);
  std::vector<std::string> asked;
  // Captured by reference, so the test can change the user's answer between requests to the same
  // handler.
  bool answer = false;
  const AgentHandler h(ids, [&](const AgentIdentity& key) {
    asked.push_back(key.Comment);
    return answer;
  });
  const std::string rsa = signRequest(ids[2].Public.Blob, "d", kRsaSha2_256);
  EXPECT_EQ(h.Handle(rsa), kFailure);
  answer = true;
  EXPECT_NE(signatureIn(h.Handle(rsa)), "");
  EXPECT_NE(signatureIn(h.Handle(signRequest(ids[0].Public.Blob, "d", 0))), "");
  // Two entries for two RSA requests: the earlier no was not remembered, and the Ed25519 request
  // between them and this check asked nothing.
  EXPECT_EQ(asked, (std::vector<std::string>{"rsa fixture", "rsa fixture"}));
  // No one to ask: the key never signs.
  EXPECT_EQ(AgentHandler(ids, nullptr).Handle(rsa), kFailure);
}

TEST(ConfirmPrompt, NamesTheKeyAndItsFingerprint) {
  const std::vector<AgentIdentity> ids = fixtureIdentities(Confirmation::kNone);
  // The fixture key never changes, so its fingerprint can be written out; it is the SHA-256 form
  // that OpenSSH prints.
  EXPECT_EQ(ConfirmPrompt(ids[0]),
            "Allow use of key ed25519 fixture?\nKey fingerprint "
            "SHA256:FacuI+SA1wG0ovZAiK5dYLRpfiaSZd1f7IOaOQjlJsQ.");
}

TEST(ScanFrame, Cases) {
  auto head = [](uint32_t n) {
    return writeWire([&](wireWriter& w) { w.u32(n); });
  };
  struct Case {
    const char* name;
    std::string buffered;
    FrameState state;
    size_t bodySize;
  };
  // bodySize is set as soon as an allowed length can be read, even while the body is short: length
  // 5 with "abcd" gives kIncomplete and 5. It leaves out the four length bytes, and with length 1
  // and "ab" it is 1, so the "b" belongs to the next message. The limit itself is allowed; one
  // more is refused on the length alone.
  const Case cases[] = {
      {"nothing", "", FrameState::kIncomplete, 0},
      {"part of a length", std::string("\0\0", 2), FrameState::kIncomplete, 0},
      {"zero length", head(0) + "x", FrameState::kRefused, 0},
      {"part of a body", head(5) + "abcd", FrameState::kIncomplete, 5},
      {"a whole body", head(5) + "abcde", FrameState::kComplete, 5},
      {"a body and more", head(1) + "ab", FrameState::kComplete, 1},
      {"the longest", head(kMaxAgentMessage), FrameState::kIncomplete,
       kMaxAgentMessage},
      {"too long", head(kMaxAgentMessage + 1), FrameState::kRefused, 0},
      {"far too long", head(0xffffffff), FrameState::kRefused, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameScan s = ScanFrame(c.buffered);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.bodySize, c.bodySize);
  }
  // The length goes in front as four bytes, high byte first, and counts the body only: 1 here.
  EXPECT_EQ(FrameMessage("\x0b"), std::string("\0\0\0\x01\x0b", 5));
}

}  // namespace
}  // namespace vault::ssh
