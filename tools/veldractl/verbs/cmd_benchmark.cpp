// benchmark: each cipher's own speed in this process (its module over 128 KiB buffers, as a
// cipher benchmark measures it), its throughput through the crypto service as the tool reaches
// it (the request round trip over the host's socket, for single sectors and 128 KiB requests,
// when a host runs: benchmark starts none), and the time of the default key derivation.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "cipher/module_names.h"
#include "cipher/tweaked_module.h"
#include "host/device_calls.h"
#include "host/host_connect.h"
#include "host/mount_ops.h"
#include "image_format/kdf_calibration.h"
#include "verbs/cipher_names.h"
#include "verbs/exit_codes.h"
#include "verbs/key_commands.h"
#include "verbs/key_verb_options.h"

namespace veldractl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBenchCiphers[] = {"aes-xts", "twofish-xts", "aes", "twofish", "blowfish",
                                         "3des",    "rc4",         "xor", "none"};
constexpr uint32_t kRequestSizes[] = {512, 128u << 10};

// MB/s of one direction for requests of size bytes, run for about seconds; < 0 on failure.
double Throughput(const UserClient& client, UcHandle crypto, uint32_t key, bool encrypt, uint32_t size, double seconds)
{
    std::vector<uint8_t> data(size);
    randombytes_buf(data.data(), size);
    uint64_t bytes = 0;
    auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) {
            if (!NT_SUCCESS(TransformSectors(client, crypto, encrypt, key, 0, data.data(), size)))
                return -1;
            bytes += size;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return bytes / elapsed / 1e6;
}

// MB/s of a cipher alone over buffers of size bytes; < 0 when it has none here (the
// pass-through and XOR transforms live in the crypto service only).
double ModuleThroughput(int32_t algorithm, bool encrypt, uint32_t size, double seconds)
{
    std::vector<unsigned char> key(64), in(size), out(size + 64);
    randombytes_buf(key.data(), key.size());
    randombytes_buf(in.data(), in.size());
    // The tweaked modes transform whole sectors in place, numbered from 0 here.
    const TweakedModule* tweaked = algorithm == korrin::kAesXts       ? &cipher::kXtsAes
                                   : algorithm == korrin::kTwofishXts ? &cipher::kXtsTwofish
                                                                      : nullptr;
    const CryptoModule* module =
        !tweaked && algorithm >= 0 && static_cast<uint32_t>(algorithm) < cipher::kAlgorithmCount
            ? cipher::kModuleNames[algorithm].module
            : nullptr;
    if (!tweaked && !module)
        return -1;
    void* session = tweaked ? tweaked->InitSession(key.data(), static_cast<uint32_t>(key.size()))
                            : module->InitSession(key.data(), static_cast<uint32_t>(key.size()));
    if (!session)
        return -1;
    uint64_t bytes = 0;
    auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) {
            uint32_t length = 0;
            if (tweaked)
                (encrypt ? tweaked->EncryptSectors : tweaked->DecryptSectors)(session, 0, in.data(), size);
            else
                (encrypt ? module->EncryptData : module->DecryptData)(session, in.data(), size, out.data(), &length);
            bytes += size;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    if (tweaked)
        tweaked->EndSession(session);
    else
        module->EndSession(session);
    return bytes / elapsed / 1e6;
}

// The round trip through the crypto service for each cipher and request size, into rows;
// exit code 0 or the failure's (message printed).
int MeasureRoundTrips(const UserClient& client, double seconds, nlohmann::json* rows)
{
    UcHandle crypto = 0;
    NTSTATUS status = OpenCryptoService(client, &crypto);
    if (!NT_SUCCESS(status))
        return Fail(kExitFailure, "cannot open the crypto service: " + StatusWords(status));
    std::vector<uint8_t> key(64), whitening(512);
    int rc = kExitOk;
    for (const char* name : kBenchCiphers) {
        int32_t algorithm = 0;
        CipherFromName(name, &algorithm);
        randombytes_buf(key.data(), key.size());
        randombytes_buf(whitening.data(), whitening.size());
        uint32_t handle = 0;
        status =
            CreateKey(client, crypto, algorithm, CipherKeyLength(algorithm), key.data(), whitening.data(), &handle);
        if (!NT_SUCCESS(status)) {
            rc = Fail(kExitFailure,
                      std::string("the crypto service refused a ") + name + " key: " + StatusWords(status));
            break;
        }
        for (uint32_t size : kRequestSizes) {
            double enc = Throughput(client, crypto, handle, true, size, seconds);
            double dec = Throughput(client, crypto, handle, false, size, seconds);
            if (enc < 0 || dec < 0) {
                rc = Fail(kExitFailure, std::string("the crypto service failed a ") + name + " request");
                break;
            }
            rows->push_back({{"cipher", name}, {"request_bytes", size}, {"encrypt_mb_s", enc}, {"decrypt_mb_s", dec}});
        }
        FreeKey(client, crypto, handle);
        if (rc)
            break;
    }
    UcClose(client, crypto);
    return rc;
}

}  // namespace

int RunBenchmark(const Globals& g, const BenchmarkOptions& o)
{
    if (sodium_init() < 0)
        return Fail(kExitFailure, "libsodium cannot start");
    nlohmann::json engines = nlohmann::json::array();
    constexpr uint32_t kEngineBytes = 128u << 10;
    for (const char* name : kBenchCiphers) {
        int32_t algorithm = 0;
        CipherFromName(name, &algorithm);
        double enc = ModuleThroughput(algorithm, true, kEngineBytes, o.seconds);
        double dec = ModuleThroughput(algorithm, false, kEngineBytes, o.seconds);
        if (enc >= 0 && dec >= 0)
            engines.push_back({{"cipher", name}, {"encrypt_mb_s", enc}, {"decrypt_mb_s", dec}});
    }
    // The round trip is measured through a host that runs already: benchmark starts none.
    nlohmann::json rows = nlohmann::json::array();
    UserClient client;
    std::string error;
    int code = kExitOk;
    bool hosted = ConnectHost(g.socketPath, false, &client, &error, &code);
    if (hosted) {
        int rc = MeasureRoundTrips(client, o.seconds, &rows);
        UcDisconnect(client);
        if (rc)
            return rc;
    } else if (code != kExitNoHost) {
        return Fail(code, error);
    } else {
        Warn("no host runs at " + g.socketPath +
             ", so the round trip through the crypto service is not measured (veldractl mount starts one)");
    }
    // The cost a new slot gets here, and the time it takes.
    KdfParameters kdf;
    if (!ResolveKdf(KdfOptions{}, &kdf, &error))
        return Fail(kExitFailure, error);
    double ms = MeasureArgon2id(kdf);
    if (ms < 0)
        return Fail(kExitFailure, "not enough memory for the key derivation");
    if (o.json) {
        nlohmann::json out = {{"engines", engines},
                              {"ciphers", hosted ? rows : nlohmann::json(nullptr)},
                              {"kdf",
                               {{"algorithm", "argon2id"},
                                {"passes", kdf.opsLimit},
                                {"memory_kib", kdf.memLimitKiB},
                                {"parallelism", kdf.parallelism},
                                {"milliseconds", ms}}}};
        std::printf("%s\n", out.dump(2).c_str());
        return kExitOk;
    }
    std::printf("%-11s %9s %14s %14s %18s\n", "cipher", "request", "encrypt MB/s", "decrypt MB/s", "cipher alone MB/s");
    auto alone = [&](const std::string& name) {
        for (const auto& e : engines)
            if (e["cipher"] == name) {
                char text[32];
                std::snprintf(text, sizeof text, "%.0f/%.0f", e["encrypt_mb_s"].get<double>(),
                              e["decrypt_mb_s"].get<double>());
                return std::string(text);
            }
        return std::string("-");
    };
    if (hosted) {
        for (const auto& r : rows) {
            uint32_t size = r["request_bytes"];
            std::string name = r["cipher"];
            std::printf("%-11s %9s %14.1f %14.1f %18s\n", name.c_str(), size == 512 ? "512 B" : "128 KiB",
                        r["encrypt_mb_s"].get<double>(), r["decrypt_mb_s"].get<double>(),
                        size == 512 ? "" : alone(name).c_str());
        }
    } else {
        for (const char* name : kBenchCiphers)
            std::printf("%-11s %9s %14s %14s %18s\n", name, "128 KiB", "-", "-", alone(name).c_str());
    }
    std::printf("Argon2id, %u passes, %u KiB, %u lane%s (the default measured here): %.0f ms\n", kdf.opsLimit,
                kdf.memLimitKiB, kdf.parallelism, kdf.parallelism == 1 ? "" : "s", ms);
    return kExitOk;
}

}  // namespace veldractl
