// lumoSign: the operator's tool for signed releases of the client programs.
// It makes a key pair, signs a program (the signature travels in a trailer
// at the end of the file, see protocol/update_signature.h), checks a
// signature and prints a program's build version.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/whole_file.h"
#include "protocol/build_version.h"
#include "protocol/packets.h"
#include "protocol/update_signature.h"

namespace lumo::sign {
namespace {

enum ExitCode : int {
    kExitOk = 0,
    kExitNotValid = 1,     // verify: the signature is missing or wrong
    kExitUsage = 2,        // the command line is wrong
    kExitFile = 3,         // a file could not be read or written, or exists already
    kExitBadKey = 4,       // a key file or key text is not a key
    kExitNotSignable = 5,  // the program has no build version, or would exceed 2 MiB signed
};

constexpr const char* kFooter =
    "A release: lumoSign keygen update.key update.pub once, build lumo with\n"
    "-DLUMO_UPDATE_PUBLIC_KEY=<the printed key>, then for each release\n"
    "lumoSign sign update.key lumo and lumoSign sign update.key lumoSh, and place\n"
    "both signed files beside LumoServer (or in its $LUMO_DATA_DIR).\n"
    "Exit codes: 0 success (verify: valid), 1 verify: not signed or bad signature,\n"
    "2 bad command line, 3 a file could not be read or written (or the secret\n"
    "file exists), 4 not a key, 5 no build version or more than 2097152 bytes signed.\n";

// Programs and key files are read whole; a signed program is at most 2 MiB,
// but one to be checked may be any program.
constexpr size_t kMaxRead = 256u << 20;

bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
    int error = 0;
    if (platform::ReadWholeFile(path, kMaxRead, &out, &error)) return true;
    std::fprintf(stderr, "lumoSign: cannot read %s: %s\n", path.c_str(), std::strerror(error));
    return false;
}

bool WriteFile(const std::string& path, std::span<const uint8_t> data, unsigned mode) {
    int error = 0;
    if (platform::WriteFileAtomically(path, data, mode, &error)) return true;
    std::fprintf(stderr, "lumoSign: cannot write %s: %s\n", path.c_str(), std::strerror(error));
    return false;
}

// A key given as 64 hex digits, or as a file that holds them.
std::optional<std::array<uint8_t, 32>> LoadKey(const std::string& textOrFile, int& exitCode) {
    if (auto key = ParseKeyHex(textOrFile)) return key;
    std::vector<uint8_t> bytes;
    exitCode = kExitFile;
    if (!ReadFile(textOrFile, bytes)) return std::nullopt;
    auto key = ParseKeyHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!key) {
        std::fprintf(stderr, "lumoSign: %s does not hold a key of 64 hex digits\n", textOrFile.c_str());
        exitCode = kExitBadKey;
    }
    return key;
}

std::vector<uint8_t> Line(const std::string& text) {
    std::string line = text + "\n";
    return {line.begin(), line.end()};
}

int Keygen(const std::string& secretFile, const std::string& publicFile) {
    // A secret key is never replaced: releases signed by it would no longer verify.
    if (platform::PathExists(secretFile)) {
        std::fprintf(stderr, "lumoSign: %s exists; a key is never overwritten\n", secretFile.c_str());
        return kExitFile;
    }
    SigningSecret secret{};
    UpdateKey publicKey{};
    if (!GenerateSigningKey(secret, publicKey)) {
        std::fprintf(stderr, "lumoSign: the random generator failed\n");
        return kExitFile;
    }
    if (!WriteFile(secretFile, Line(KeyHex(secret)), 0600)) return kExitFile;
    if (!WriteFile(publicFile, Line(KeyHex(publicKey)), 0644)) return kExitFile;
    std::printf("%s\n", KeyHex(publicKey).c_str());
    return kExitOk;
}

int Sign(const std::string& secretFile, const std::string& program, std::string out) {
    if (out.empty()) out = program;
    int code = kExitOk;
    auto secret = LoadKey(secretFile, code);
    if (!secret) return code;
    std::vector<uint8_t> image;
    if (!ReadFile(program, image)) return kExitFile;
    const uint32_t version = ReadBuildVersionFromImage(image);
    if (version == 0) {
        std::fprintf(stderr, "lumoSign: %s has no build version; clients would never take it\n", program.c_str());
        return kExitNotSignable;
    }
    std::vector<uint8_t> signedImage = SignImage(image, *secret);
    if (signedImage.empty()) {
        std::fprintf(stderr, "lumoSign: signing failed\n");
        return kExitBadKey;
    }
    if (signedImage.size() > proto::update::kMaxFileSize) {
        std::fprintf(stderr, "lumoSign: %s would be %zu bytes signed, more than the %zu a client fetches\n",
                     program.c_str(), signedImage.size(), proto::update::kMaxFileSize);
        return kExitNotSignable;
    }
    // The signed program keeps the mode of the one it was made from.
    std::error_code ec;
    const auto permissions = std::filesystem::status(program, ec).permissions();
    const unsigned mode = ec ? 0755u : static_cast<unsigned>(permissions & std::filesystem::perms::mask);
    if (!WriteFile(out, signedImage, mode)) return kExitFile;
    std::printf("%s: build %u, %zu bytes, signed by %s\n", out.c_str(), version, signedImage.size(),
                KeyHex(PublicKeyOf(*secret)).c_str());
    return kExitOk;
}

int Verify(const std::string& key, const std::string& program) {
    int code = kExitOk;
    auto publicKey = LoadKey(key, code);
    if (!publicKey) return code;
    std::vector<uint8_t> image;
    if (!ReadFile(program, image)) return kExitFile;
    const SignatureCheck check = CheckSignature(image, *publicKey);
    std::printf("%s: %s, build %u\n", program.c_str(), SignatureCheckText(check), ReadBuildVersionFromImage(image));
    return check == SignatureCheck::kValid ? kExitOk : kExitNotValid;
}

int Version(const std::string& program) {
    std::vector<uint8_t> image;
    if (!ReadFile(program, image)) return kExitFile;
    const uint32_t version = ReadBuildVersionFromImage(image);
    std::printf("%u\n", version);
    return version != 0 ? kExitOk : kExitNotSignable;
}

int Run(int argc, char** argv) {
    CLI::App app("Signs releases of the client programs for their self-update.", "lumoSign");
    app.footer(kFooter);
    app.require_subcommand(1);
    std::string a, b, c;
    CLI::App* keygen = app.add_subcommand("keygen", "make a key pair: the secret file (mode 0600, never "
                                                    "overwritten) and the public file; prints the public key");
    keygen->add_option("secret-file", a)->required();
    keygen->add_option("public-file", b)->required();
    CLI::App* sign = app.add_subcommand("sign", "sign a program in place, or into <out>; an old signature is replaced");
    sign->add_option("secret-file", a)->required();
    sign->add_option("program", b)->required();
    sign->add_option("out", c);
    CLI::App* verify = app.add_subcommand("verify", "check a program's signature against a public key "
                                                    "(64 hex digits or a file holding them)");
    verify->add_option("public-key", a)->required();
    verify->add_option("program", b)->required();
    CLI::App* version = app.add_subcommand("version", "print a program's build version");
    version->add_option("program", a)->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }
    if (keygen->parsed()) return Keygen(a, b);
    if (sign->parsed()) return Sign(a, b, c);
    if (verify->parsed()) return Verify(a, b);
    return Version(a);
}

}  // namespace
}  // namespace lumo::sign

int main(int argc, char** argv) { return lumo::sign::Run(argc, argv); }
