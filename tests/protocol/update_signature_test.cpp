// Signed program files byte by byte, the key section of a real program
// stamped with objcopy, and the lumoSign program run as an operator runs it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/whole_file.h"
#include "protocol/build_version.h"
#include "protocol/packets.h"
#include "protocol/update_signature.h"
#include "tests/elf_image.h"
#include "tests/hex.h"

namespace lumo {
namespace {

using lumo::testing::Hex;
using lumo::testing::MakeElfImage;

// value() throws when the text is not a key, so a mistyped constant ends the test program before
// any test runs.
std::array<uint8_t, 32> Key(const char* hex) { return ParseKeyHex(hex).value(); }

// The first test vector of RFC 8032 (Ed25519, the empty message).
const SigningSecret kRfcSecret = Key("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
const UpdateKey kRfcPublic = Key("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const char* kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

TEST(UpdateSignature, TrailerByHandForTheEmptyProgram) {
    EXPECT_EQ(PublicKeyOf(kRfcSecret), kRfcPublic);
    // The signature equals the published one for the empty message, so for an empty program the
    // signed message is empty too.
    const auto signedImage = SignImage({}, kRfcSecret);
    // The signature, then "LUMOSIG1".
    EXPECT_EQ(Hex(signedImage), std::string(kRfcSignature) + "4c554d4f53494731");
    EXPECT_EQ(CheckSignature(signedImage, kRfcPublic), SignatureCheck::kValid);
    EXPECT_TRUE(SignedContent(signedImage).empty());
}

TEST(UpdateSignature, SignedProgramIsTheProgramThenTheTrailer) {
    const auto program = MakeElfImage(0x00010002, 5000);
    const auto signedImage = SignImage(program, kRfcSecret);
    // The program bytes are left unchanged, and the trailer is only appended after them.
    ASSERT_EQ(signedImage.size(), program.size() + kSignatureTrailerBytes);
    EXPECT_TRUE(std::equal(program.begin(), program.end(), signedImage.begin()));
    EXPECT_TRUE(HasSignatureTrailer(signedImage));
    EXPECT_FALSE(HasSignatureTrailer(program));
    EXPECT_EQ(ReadBuildVersionFromImage(signedImage), 0x00010002u);
    EXPECT_EQ(CheckSignature(signedImage, kRfcPublic), SignatureCheck::kValid);
    // Signing again replaces the trailer instead of adding one.
    EXPECT_EQ(SignImage(signedImage, kRfcSecret), signedImage);
}

TEST(UpdateSignature, EveryAlterationIsRefused) {
    const auto program = MakeElfImage(7, 3000);
    const auto good = SignImage(program, kRfcSecret);
    SigningSecret otherSecret{};
    otherSecret[0] = 1;
    auto flip = [&](size_t at) {
        auto v = good;
        v[at] ^= 1;
        return v;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        UpdateKey key;
        SignatureCheck expected;
    } cases[] = {
        {"no key", good, UpdateKey{}, SignatureCheck::kNoKey},
        {"unsigned", program, kRfcPublic, SignatureCheck::kUnsigned},
        {"another signer", SignImage(program, otherSecret), kRfcPublic, SignatureCheck::kBadSignature},
        {"program byte", flip(100), kRfcPublic, SignatureCheck::kBadSignature},
        {"version byte", flip(64 + 3 * 64 + 25), kRfcPublic, SignatureCheck::kBadSignature},
        {"signature byte", flip(program.size() + 10), kRfcPublic, SignatureCheck::kBadSignature},
        {"magic byte", flip(good.size() - 1), kRfcPublic, SignatureCheck::kUnsigned},
        {"last byte cut", {good.begin(), good.end() - 1}, kRfcPublic, SignatureCheck::kUnsigned},
        {"byte added", [&] { auto v = good; v.push_back(0); return v; }(), kRfcPublic, SignatureCheck::kUnsigned},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckSignature(c.image, c.key), c.expected) << c.what;
    // Every prefix is read only inside itself, and none is valid.
    for (size_t n = 0; n < good.size(); n += (n < 100 || n > good.size() - 100) ? 1 : 97)
        EXPECT_NE(CheckSignature(std::span(good).first(n), kRfcPublic), SignatureCheck::kValid) << n;
}

TEST(UpdateSignature, KeyText) {
    const std::string hex = KeyHex(kRfcPublic);
    EXPECT_EQ(hex, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Surrounding whitespace and uppercase digits are accepted.
    EXPECT_EQ(ParseKeyHex("  D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A\n"), kRfcPublic);
    // Refused texts: empty, 63 digits, 65 digits, a non-hex first digit, and a space in the
    // middle.
    for (const std::string& bad : {std::string(), hex.substr(1), hex + "0", "x" + hex.substr(1), hex.substr(0, 32) + " " + hex.substr(32)})
        EXPECT_FALSE(ParseKeyHex(bad)) << bad;
}

TEST(UpdateSignature, GeneratedKeysSignAndVerify) {
    SigningSecret secret{};
    UpdateKey publicKey{};
    // Both arrays are filled, and the public key must be the one derived from the secret.
    ASSERT_TRUE(GenerateSigningKey(secret, publicKey));
    EXPECT_EQ(PublicKeyOf(secret), publicKey);
    const auto signedImage = SignImage(MakeElfImage(1, 2000), secret);
    EXPECT_EQ(CheckSignature(signedImage, publicKey), SignatureCheck::kValid);
    // A key from another secret must not accept the signature.
    EXPECT_EQ(CheckSignature(signedImage, kRfcPublic), SignatureCheck::kBadSignature);
}

// ---- the key section of a real program ---------------------------------------

class ProgramFiles : public ::testing::Test {
protected:
    std::string dir_ = ::testing::TempDir() + "/update-signature-" + std::to_string(::getpid());
    // Removing first clears what an interrupted earlier run may have left behind.
    void SetUp() override {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }
    void Write(const std::string& path, std::span<const uint8_t> bytes, unsigned mode = 0644) {
        // A fatal assertion in a helper returns only from the helper, so the calling test keeps
        // running after a failed write.
        ASSERT_TRUE(platform::WriteFileAtomically(path, bytes, mode, nullptr));
    }
    void WriteText(const std::string& path, const std::string& text) {
        Write(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    std::vector<uint8_t> Read(const std::string& path) {
        std::vector<uint8_t> v;
        // Files above 64 MiB (64 << 20 bytes) are not read.
        EXPECT_TRUE(platform::ReadWholeFile(path, 64u << 20, &v, nullptr));
        return v;
    }
};

TEST_F(ProgramFiles, KeySectionAsBuiltAndStampedWithObjcopy) {
    // The fixture is built with the configured key and build version, so its sections must read
    // back as them. A configured text that does not parse is expected as a default UpdateKey.
    const auto built = ParseKeyHex(LUMO_CONFIGURED_KEY).value_or(UpdateKey{});
    EXPECT_EQ(ReadUpdateKey(LUMO_KEY_FIXTURE), built);
    EXPECT_EQ(ReadBuildVersion(LUMO_KEY_FIXTURE), static_cast<uint32_t>(LUMO_BUILD_VERSION_NUMBER));

    // The section takes the 32 raw key bytes, not their hex text.
    WriteText(File("key"), std::string(reinterpret_cast<const char*>(kRfcPublic.data()), kRfcPublic.size()));
    // Low byte first, these four bytes read back as 0x00020005.
    uint8_t version[4] = {0x05, 0x00, 0x02, 0x00};
    Write(File("version"), version);
    // objcopy replaces the contents of both sections and writes the result to a new file, leaving
    // the fixture untouched.
    ASSERT_EQ(platform::RunProgram({"objcopy", "--update-section", std::string(kUpdateKeySection) + "=" + File("key"),
                                    "--update-section", std::string(kVersionSection) + "=" + File("version"),
                                    LUMO_KEY_FIXTURE, File("stamped")}),
              0);
    EXPECT_EQ(ReadUpdateKey(File("stamped")), kRfcPublic);
    EXPECT_EQ(ReadBuildVersion(File("stamped")), 0x00020005u);
    // A program without the section, or a file that is no program, has no key.
    EXPECT_EQ(ReadUpdateKey("/bin/sh"), UpdateKey{});
    EXPECT_EQ(ReadUpdateKey(File("missing")), UpdateKey{});
    // The stamped program still runs, also signed.
    Write(File("signed"), SignImage(Read(File("stamped")), kRfcSecret), 0755);
    EXPECT_EQ(platform::RunProgram({File("signed")}), 0);
    EXPECT_EQ(ReadUpdateKey(File("signed")), kRfcPublic);
}

// ---- lumoSign ----------------------------------------------------------------

class LumoSign : public ProgramFiles {
protected:
    int Run(std::vector<std::string> args, std::string* output = nullptr) {
        // The lumoSign path becomes the first argument, so callers pass only the subcommand and
        // its operands.
        args.insert(args.begin(), LUMO_SIGN);
        std::string text;
        const int code = platform::RunProgram(args, &text);
        if (output) *output = text;
        return code;
    }
};

TEST_F(LumoSign, KeygenSignVerifyVersion) {
    std::string out;
    ASSERT_EQ(Run({"keygen", File("secret"), File("public")}, &out), 0);
    struct stat st {};
    ASSERT_EQ(::stat(File("secret").c_str(), &st), 0);
    // keygen creates the secret readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto publicText = Read(File("public"));
    const std::string publicHex(publicText.begin(), publicText.end());
    // keygen prints the same public hex that it writes to the file.
    EXPECT_EQ(out, publicHex);
    ASSERT_TRUE(ParseKeyHex(publicHex));
    const auto secretBytes = Read(File("secret"));
    const auto secret = ParseKeyHex(std::string(secretBytes.begin(), secretBytes.end()));
    ASSERT_TRUE(secret);
    EXPECT_EQ(PublicKeyOf(*secret), *ParseKeyHex(publicHex));
    // An existing secret is never replaced.
    EXPECT_EQ(Run({"keygen", File("secret"), File("public2")}), 3);
    EXPECT_EQ(Read(File("secret")), secretBytes);

    const auto program = MakeElfImage(0x00010004, 40000);
    Write(File("lumo"), program, 0750);
    ASSERT_EQ(Run({"sign", File("secret"), File("lumo"), File("lumo.signed")}), 0);
    const auto signedImage = Read(File("lumo.signed"));
    // The tool's output is the same as the library's SignImage, and the 0750 mode of the input
    // carries over.
    EXPECT_EQ(signedImage, SignImage(program, *secret));
    ASSERT_EQ(::stat(File("lumo.signed").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(Run({"verify", File("public"), File("lumo.signed")}, &out), 0);
    // 0x00010004 is 65540 in decimal.
    EXPECT_NE(out.find("valid, build 65540"), std::string::npos) << out;
    // verify also takes the key as hex text in place of a file; the first 64 characters drop the
    // trailing newline.
    EXPECT_EQ(Run({"verify", publicHex.substr(0, 64), File("lumo.signed")}), 0);
    // Exit code 1 both for an unsigned file and for a signature from another key.
    EXPECT_EQ(Run({"verify", File("public"), File("lumo")}, &out), 1);
    EXPECT_NE(out.find("not signed"), std::string::npos) << out;
    EXPECT_EQ(Run({"verify", KeyHex(kRfcPublic), File("lumo.signed")}, &out), 1);
    EXPECT_NE(out.find("bad signature"), std::string::npos) << out;
    // In place, and again: one trailer.
    ASSERT_EQ(Run({"sign", File("secret"), File("lumo")}), 0);
    ASSERT_EQ(Run({"sign", File("secret"), File("lumo")}), 0);
    // Signing in place twice leaves the same bytes as signing once to a new file.
    EXPECT_EQ(Read(File("lumo")), signedImage);
    EXPECT_EQ(Run({"version", File("lumo")}, &out), 0);
    EXPECT_EQ(out, "65540\n");
}

// Exit codes: 2 for bad usage, 3 for a missing or existing file, 4 for a key that does not parse,
// 5 for a program that is refused.
TEST_F(LumoSign, RefusalsHaveTheirExitCodes) {
    ASSERT_EQ(Run({"keygen", File("secret"), File("public")}), 0);
    Write(File("noversion"), std::vector<uint8_t>(1000, 0x90));
    // "big" ends one byte over kMaxFileSize once the trailer is added, and "fits" reaches it
    // exactly.
    Write(File("big"), MakeElfImage(1, proto::update::kMaxFileSize - kSignatureTrailerBytes + 1));
    Write(File("fits"), MakeElfImage(1, proto::update::kMaxFileSize - kSignatureTrailerBytes));
    WriteText(File("notakey"), "not a key\n");
    EXPECT_EQ(Run({"sign", File("secret"), File("noversion"), File("out")}), 5);
    EXPECT_EQ(Run({"sign", File("secret"), File("big"), File("out")}), 5);
    // A refused sign leaves no output file behind.
    EXPECT_FALSE(platform::PathExists(File("out")));
    EXPECT_EQ(Run({"sign", File("secret"), File("fits"), File("out")}), 0);
    EXPECT_EQ(Read(File("out")).size(), proto::update::kMaxFileSize);
    EXPECT_EQ(Run({"sign", File("notakey"), File("fits")}), 4);
    EXPECT_EQ(Run({"sign", File("missing"), File("fits")}), 3);
    EXPECT_EQ(Run({"verify", File("public"), File("missing")}), 3);
    EXPECT_EQ(Run({"version", File("noversion")}), 5);
    EXPECT_EQ(Run({}), 2);
    EXPECT_EQ(Run({"sign", File("secret")}), 2);
    EXPECT_EQ(Run({"frobnicate"}), 2);
    std::string help;
    // --help exits with 0 and lists the exit codes.
    EXPECT_EQ(Run({"--help"}, &help), 0);
    EXPECT_NE(help.find("Exit codes"), std::string::npos);
}

}  // namespace
}  // namespace lumo
