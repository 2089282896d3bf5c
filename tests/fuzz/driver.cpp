// A small mutation fuzzer for the targets in this directory, so that they run
// under g++ with the sanitizers in every test run. Each target defines
// LLVMFuzzerTestOneInput (and so also builds with clang's libFuzzer) and may
// define LumoFuzzSeeds() to start from well-formed inputs.
//
// Usage: fuzz_<target> [--seconds N] [--runs N] [--seed N] [file...]
// Files given are run once each (reproducing a crash); otherwise random
// mutations of the seeds run until the time or run limit.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
__attribute__((weak)) std::vector<std::vector<uint8_t>> LumoFuzzSeeds();

namespace {

void Mutate(std::vector<uint8_t>& d, std::mt19937_64& rng) {
    auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
    int rounds = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < rounds; ++i) {
        switch (rng() % 9) {
            case 0:
                if (!d.empty()) d[pick(d.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (!d.empty()) d[pick(d.size())] = static_cast<uint8_t>(rng());
                break;
            case 2:  // insert bytes
                if (d.size() < 70000) d.insert(d.begin() + static_cast<long>(pick(d.size() + 1)), 1 + pick(16), static_cast<uint8_t>(rng()));
                break;
            case 3:  // cut the tail
                if (!d.empty()) d.resize(pick(d.size()));
                break;
            case 4:  // interesting 16-bit value at an even offset (counts, lengths)
                if (d.size() >= 2) {
                    static const uint16_t v[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0xFFFF, 200, 201, 4096};
                    size_t at = pick(d.size() - 1);
                    uint16_t x = v[pick(std::size(v))];
                    d[at] = static_cast<uint8_t>(x);
                    d[at + 1] = static_cast<uint8_t>(x >> 8);
                }
                break;
            case 5:  // keep the length field in step with the size
                if (d.size() >= 2) {
                    d[0] = static_cast<uint8_t>(d.size());
                    d[1] = static_cast<uint8_t>(d.size() >> 8);
                }
                break;
            case 6:  // erase a range
                if (d.size() > 2) {
                    size_t a = pick(d.size()), n = 1 + pick(d.size() - a);
                    d.erase(d.begin() + static_cast<long>(a), d.begin() + static_cast<long>(a + n));
                }
                break;
            case 7:  // command byte
                if (d.size() > 2) d[2] = static_cast<uint8_t>(rng());
                break;
            default:  // duplicate a block
                if (!d.empty() && d.size() < 60000) {
                    size_t a = pick(d.size()), n = 1 + pick(std::min<size_t>(64, d.size() - a));
                    std::vector<uint8_t> block(d.begin() + static_cast<long>(a), d.begin() + static_cast<long>(a + n));
                    d.insert(d.begin() + static_cast<long>(pick(d.size())), block.begin(), block.end());
                }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    uint64_t runs = UINT64_MAX, seed = std::random_device{}();
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--runs" && i + 1 < argc) runs = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
        else files.push_back(a);
    }
    if (!files.empty()) {
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(d.data(), d.size());
        }
        std::printf("ran %zu inputs\n", files.size());
        return 0;
    }
    std::vector<std::vector<uint8_t>> corpus;
    if (LumoFuzzSeeds) corpus = LumoFuzzSeeds();
    if (corpus.empty()) corpus.push_back({});
    std::mt19937_64 rng(seed);
    std::printf("fuzz: seed %llu, %zu seeds, %.0f s\n", static_cast<unsigned long long>(seed), corpus.size(), seconds);
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t n = 0;
    for (const auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
    while (n < runs && (n % 64 != 0 || std::chrono::steady_clock::now() < end)) {
        std::vector<uint8_t> d = corpus[static_cast<size_t>(rng() % corpus.size())];
        if (rng() % 16 == 0) {
            d.resize(rng() % 512);
            for (auto& b : d) b = static_cast<uint8_t>(rng());
        }
        Mutate(d, rng);
        LLVMFuzzerTestOneInput(d.data(), d.size());
        ++n;
    }
    std::printf("fuzz: %llu runs clean\n", static_cast<unsigned long long>(n));
    return 0;
}
