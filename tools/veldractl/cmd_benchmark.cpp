// benchmark: each cipher's throughput through the crypto service, as the tool reaches it (the
// host's socket), for single sectors and 128 KiB requests, and the time of the default key
// derivation on this machine.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "cipher_names.h"
#include "device_calls.h"
#include "exit_codes.h"
#include "host_connect.h"
#include "key_commands.h"
#include "key_verb_options.h"
#include "mount_ops.h"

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
    // The clock is read once per 16 requests, so that its cost hardly shows beside 512-byte
    // requests. Testing at the end guarantees at least one batch, even for zero seconds, and the
    // run can overshoot by up to one batch.
    do {
        for (int i = 0; i < 16; ++i) {
            if (!NT_SUCCESS(TransformSectors(client, crypto, encrypt, key, 0, data.data(), size)))
                return -1;
            bytes += size;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    // Decimal megabytes: 16 requests of 131072 bytes are 2097152 bytes, which in 0.01 s make about
    // 209.7 MB/s.
    return bytes / elapsed / 1e6;
}

// Milliseconds for one Argon2id run in this process with the given limits, or -1 when libsodium
// fails, typically for want of memory. The derived bytes are discarded; only the time matters.
double DerivationMs(const KdfParameters& kdf)
{
    uint8_t out[32], salt[crypto_pwhash_SALTBYTES] = {};
    auto start = Clock::now();
    // Widening before the multiplication keeps large limits from wrapping: 4194304 KiB times 1024
    // is 2^32, one more than 32 bits hold.
    if (crypto_pwhash(out, sizeof out, "benchmark", 9, salt, kdf.opsLimit, size_t(kdf.memLimitKiB) * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int RunBenchmark(const Globals& g, const BenchmarkOptions& o)
{
    // sodium_init answers 1 when the library was already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0)
        return Fail(kExitFailure, "libsodium cannot start");
    UserClient client;
    std::string error;
    if (!ConnectHost(g.socketPath, g.autostart, &client, &error))
        return Fail(kExitNoHost, error);
    UcHandle crypto = 0;
    NTSTATUS status = OpenCryptoService(client, &crypto);
    if (!NT_SUCCESS(status)) {
        UcDisconnect(client);
        return Fail(kExitFailure, "cannot open the crypto service: " + StatusText(status));
    }
    nlohmann::json rows = nlohmann::json::array();
    std::vector<uint8_t> key(64), whitening(512);
    // Carries a failure out of the loops instead of returning at once, so that the service handle
    // and the connection are still released below.
    int rc = kExitOk;
    for (const char* name : kBenchCiphers) {
        int32_t algorithm = 0;
        CipherFromName(name, &algorithm);
        // Each cipher gets fresh random key material; the 64-byte buffer must be at least as long
        // as any length CipherKeyLength gives.
        randombytes_buf(key.data(), key.size());
        randombytes_buf(whitening.data(), whitening.size());
        uint32_t handle = 0;
        status =
            CreateKey(client, crypto, algorithm, CipherKeyLength(algorithm), key.data(), whitening.data(), &handle);
        if (!NT_SUCCESS(status)) {
            rc =
                Fail(kExitFailure, std::string("the crypto service refused a ") + name + " key: " + StatusText(status));
            // No key was created, so leaving here skips FreeKey.
            break;
        }
        for (uint32_t size : kRequestSizes) {
            double enc = Throughput(client, crypto, handle, true, size, o.seconds);
            double dec = Throughput(client, crypto, handle, false, size, o.seconds);
            if (enc < 0 || dec < 0) {
                rc = Fail(kExitFailure, std::string("the crypto service failed a ") + name + " request");
                // Leaves only the size loop, so the key is still freed before rc ends the outer
                // loop.
                break;
            }
            rows.push_back({{"cipher", name}, {"request_bytes", size}, {"encrypt_mb_s", enc}, {"decrypt_mb_s", dec}});
        }
        FreeKey(client, crypto, handle);
        if (rc)
            break;
    }
    UcClose(client, crypto);
    UcDisconnect(client);
    if (rc)
        return rc;
    // The derivation needs no host, so it runs after disconnecting.
    KdfParameters kdf = DefaultKdfParameters();
    double ms = DerivationMs(kdf);
    if (ms < 0)
        return Fail(kExitFailure, "not enough memory for the key derivation");
    // Results are printed only once everything has succeeded, so a failure leaves no partial table
    // or JSON on the output.
    if (o.json) {
        nlohmann::json out = {{"ciphers", rows},
                              {"kdf",
                               {{"algorithm", "argon2id"},
                                {"passes", kdf.opsLimit},
                                {"memory_kib", kdf.memLimitKiB},
                                {"parallelism", kdf.parallelism},
                                {"milliseconds", ms}}}};
        std::printf("%s\n", out.dump(2).c_str());
        return kExitOk;
    }
    std::printf("%-11s %9s %14s %14s\n", "cipher", "request", "encrypt MB/s", "decrypt MB/s");
    for (const auto& r : rows) {
        uint32_t size = r["request_bytes"];
        // Any size but 512 is labelled 128 KiB, so a new entry in kRequestSizes needs its label
        // here.
        std::printf("%-11s %9s %14.1f %14.1f\n", r["cipher"].get<std::string>().c_str(),
                    size == 512 ? "512 B" : "128 KiB", r["encrypt_mb_s"].get<double>(),
                    r["decrypt_mb_s"].get<double>());
    }
    std::printf("Argon2id, %u passes, %u KiB (the default): %.0f ms\n", kdf.opsLimit, kdf.memLimitKiB, ms);
    return kExitOk;
}

}  // namespace veldractl
