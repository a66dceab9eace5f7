// The cost of proving a store package before its install: the Ed25519
// signature over the artifact's digest, the artifact's own digest, the
// AES-256-GCM decryption and the payload digest against the header and the
// index, on a 50 MiB package, against `sha256sum` of the same artifact file
// in the same run (target: at most 3 times as long).
// Run pinned to two of the cores the benchmarks use (taskset -c 4-5).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "pkg/actor/storeclient/package.h"

namespace quillnest::storeclient {
namespace {

// Builds one sealed and signed package, then times two things over it: the whole proof in process,
// and an outside hash of the same bytes on disk. Shared makes the Fixture once, in the first
// benchmark to ask for it and ahead of that benchmark's timed loop, so neither key generation nor
// the 50 MiB encryption enters a figure. The proof reads the artifact from memory, while the hash
// command reads the copy the Fixture wrote to its path. A step that fails ends its benchmark with
// an error, not a figure.
constexpr std::size_t kPackage = 50u << 20;

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a plain char may be negative: 0xF3 must give the indexes 15 and 3, not an
  // index below zero.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// One signed, encrypted package and its headers, made once.
struct Fixture {
  // The public key is 32 raw bytes, the signature 128 hex digits, the content key base64 and the
  // payload digest that of the plaintext.
  std::string public_key, signature, content_key, artifact, payload_digest, path;

  Fixture() {
    std::string package(kPackage, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(package.data()), static_cast<int>(package.size()));
    payload_digest = Sha256Hex(package);
    std::string key(32, '\0'), nonce(12, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32);
    RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The 12-byte nonce is the default length for GCM, so no length has to be set on the context
    // first.
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(nonce.data()));
    std::string sealed(package.size(), '\0');
    int len = 0, tail = 0;
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                      reinterpret_cast<const unsigned char*>(package.data()), static_cast<int>(package.size()));
    // GCM writes no more bytes here, but this call completes the tag, so it has to come before the
    // tag is read.
    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(sealed.data()) + len, &tail);
    std::string tag(16, '\0');
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(c);
    // Nonce first, tag last: 12 + 52,428,800 + 16 = 52,428,828 bytes.
    artifact = nonce + sealed + tag;
    // For 32 bytes this is 4 * (34 / 3) = 44 characters. EVP_EncodeBlock also writes a closing
    // zero, which lands on the string's own terminator.
    std::string b64(4 * ((key.size() + 2) / 3), '\0');
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                        reinterpret_cast<const unsigned char*>(key.data()), 32)));
    content_key = b64;

    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_keygen(kc, &pkey);
    EVP_PKEY_CTX_free(kc);
    public_key.assign(32, '\0');
    std::size_t pub_len = 32;
    EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(public_key.data()), &pub_len);
    // What is signed is the context string followed by the hex digest of the whole sealed
    // artifact, nonce and tag included.
    const std::string msg = std::string(kSigningContext) + Sha256Hex(artifact);
    std::string sig(64, '\0');
    std::size_t sig_len = 64;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so that argument is null, and it signs in one
    // EVP_DigestSign call, not in pieces.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    signature = Hex(sig);

    path = (std::filesystem::temp_directory_path() / fmt::format("qn-store-bench-{}.bin", ::getpid())).string();
    // The temporary stream closes at the end of this statement, so the file is flushed before a
    // command reads it.
    std::ofstream(path, std::ios::binary).write(artifact.data(), static_cast<std::streamsize>(artifact.size()));
  }
  ~Fixture() {
    // With an error code, a failed removal is dropped instead of throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// Made on first use; its destructor removes the file at exit.
Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_ProveStorePackage50MiB(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string ciphertext_digest = Sha256Hex(f.artifact);
  for (auto _ : state) {
    if (!VerifyStoreSignature(f.public_key, f.signature, f.artifact)) {
      state.SkipWithError("signature");
      return;
    }
    if (!MatchesSha256(ciphertext_digest, f.artifact)) {
      state.SkipWithError("ciphertext digest");
      return;
    }
    zarvo::base::Result<std::string> package = DecryptStoreArtifact(f.content_key, f.artifact);
    // The two equal comparisons stand for the header's digest and the index's; each one is paid
    // for, though both use the same expected value here.
    if (!package || !MatchesSha256(f.payload_digest, *package) || !MatchesSha256(f.payload_digest, *package)) {
      state.SkipWithError("decrypt or payload digest");
      return;
    }
    benchmark::DoNotOptimize(package->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPackage));
}
BENCHMARK(BM_ProveStorePackage50MiB)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Sha256sum50MiB(benchmark::State& state) {
  // The quotes keep a temporary directory with spaces in its name one argument to the shell.
  const std::string command = fmt::format("sha256sum '{}' > /dev/null", Shared().path);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPackage));
}
BENCHMARK(BM_Sha256sum50MiB)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace quillnest::storeclient
