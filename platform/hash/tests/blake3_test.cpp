// BLAKE3 against published vectors (input: bytes 0,1,...,250 repeating) and against the b3sum
// tool on generated files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/hash/blake3.h"

namespace velkor::platform::hash {
namespace {

// Checks the hasher in three ways: against fixed digests, against itself when the input arrives in
// pieces, and against the b3sum program when that is installed. The first two build their input
// with `pattern` and compare lower-case hex text from `hex`, so a mismatch prints readable
// digests. The fixed digests hold 131 bytes of output; a shorter digest is compared with a prefix
// of the same text, which is valid because the output stream does not depend on the length asked
// for.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The period 251 shares no factor with the 64-byte block or the 1024-byte chunk, so neighbouring
  // chunks differ: chunk 0 starts with byte 0, chunk 1 with 1024 % 251 = 20. A hasher that swapped
  // or repeated chunks would therefore give another digest.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// Two digits per byte, high half first, so 0xAF becomes "af". The letters must stay lower-case,
// since the results are compared as text with the table and with b3sum's output.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

struct Vector {
  // Byte count handed to `pattern`; the input itself is rebuilt from it and not stored.
  size_t len;
  // 262 digits, of which the first 64 are the standard 32-byte hash. 131 bytes take three 64-byte
  // output blocks (64 + 64 + 3), so the output counter has to rise to 2 and the last block is cut
  // inside its first word.
  const char* hash131;  // 131 bytes of extended output, hex
};

// Captured from b3sum --length 131; the lengths cross block, chunk and tree boundaries.
const Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a5ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329886ba42f07fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da786545e5"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a182d27a591b05592b15607500e1e8dd56bc6c7fc063715b7a1d737df5bad3339c56778957d870eb9717b57ea3d9fb68d1b55127bba6a906a4a24bbd5acb2d123a37b28f9e9a81bbaae360d58f85e5fc9d75f7c370a0cc09b6522d9c8d822f2f28f485"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b95d8fcec83a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c2075ab8ab204c0086bb22b7c93d465efc57f8d917f0b385c6df265e77003b85102967486ed57db5c5ca170ba441427ed9afa684e"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a9a60bf80001410ec9eea6698cd537939fad4749edd484cb541aced55cd9bf54764d063f23f6f1e32e12958ba5cfeb1bf618ad094266d4fc3c968c2088f677454c288c67ba0dba337b9d91c7e1ba586dc9a5bc2d5e90c14f53a8863ac75655461cea8f9"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d74103403822a2e0bc1eb193e7aecc9643a76b7bbc0c9f9c52e8783aae98764ca468962b5c2ec92f0c74eb5448d519713e09413719431c802f948dd5d90425a4ecdadece9eb178d80f26efccae630734dff63340285adec2aed3b51073ad3"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd29a3f6b0b978d6608335c09dc94ccf682f9951cdfc501bfe47b9c9189a6fc7b404d120258506341a6d802857322fbd20d3e5dae05b95c88793fa83db1cb08e7d8008d1599b6209d78336e24839724c191b2a52a80448306e0daa84a3fdb566661a37e11"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd39a27ae3b79d68d89da9bf25bc27139ae65a324918a5f9b7828181e52cf373c84f35b639b7fccbb985b6f2fa56aea0c18f531203497b8bbd3a07ceb5926f1cab74d14bd66486d9a91eba99059a98bd1cd25876b2af5a76c3e9eed554ed72ea952b603bf"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e9690289e9409ddb1b99768eafe1623da896faf7e1114bebeadc1be30829b6f8af707d85c298f4f0ff4d9438aef948335612ae921e76d411c3a9111df62d27eaf871959ae0062b5492a0feb98ef3ed4af277f5395172dbe5c311918ea0074ce0036454f620"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb99505f91b0b5600a11251652eacfa9497b31cd3c409ce2e45cfe6c0a016967316c426bd26f619eab5d70af9a418b845c608840390f361630bd497b1ab44019316357c61dbe091ce72fc16dc340ac3d6e009e050b3adac4b5b2c92e722cffdc46501531956"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833acc61c8fdc114a2010ce8038c853e121e1544985133fccdd0a2d507e8e615e611e9a0ba4f47915f49e53d721816a9198e8b30f12d20ec3689989175f1bf7a300eee0d9321fad8da232ece6efb8e9fd81b42ad161f6b9550a069e66b11b40487a5f5059"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff96adaab0613a6146cdaabe498c3a94e529d3fc1da2bd08edf54ed64d40dcd6777647eac51d8277d70219a9694334a68bc8f0f23e20b0ff70ada6f844542dfa32cd4204ca1846ef76d811cdb296f65e260227f477aa7aa008bac878f72257484f2b6c95"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca2054d742022da6fdda444ebc384b04a54c3ac5839b49da7d39f6d8a9db03deab32aade156c1c0311e9b3435cde0ddba0dce7b26a376cad121294b689193508dd63151603c6ddb866ad16c2ee41585d1633a2cea093bea714f4c5d6b903522045b20395c83"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f18a2cfdd73c6e39dd75ce7c1c6e3ef238fd54465f053b25d21044ccb2093beb015015532b108313b5829c3621ce324b8e14229091b7c93f32db2e4e63126a377d2a63a3597997d4f1cba59309cb4af240ba70cebff9a23d5e3ff0cdae2cfd54e070022"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a5707c321c83361793b9af62a40f43b523df1c8633cecb4cd14d00bdc79c78fca5165b863893f6d38b02ff7236c5a9a8ad2dba87d24c547cab046c29fc5bc1ed142e1de4763613bb162a5a538e6ef05ed05199d751f9eb58d332791b8d73fb74e4fce95"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e781798a8b20534be1ca9eb2ae2df3fae2ea60e48c6fb0b850b1385b5de0fe460dbe9d9f9b0d8db4435da75c601156df9d047f4ede008732eb17adc05d96180f8a73548522840779e6062d643b79478a6e8dbce68927f36ebf676ffa7d72d5f68f050b119c8"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a635fe51a27db045a567c1ad51be5aa34c01c6651c4d9b5b5ac5d0fd58cf18dd61a47778566b797a8c67df7b1d60b97b19288d2d877bb2df417ace009dcb0241ca1257d62712b6a4043b4ff33f690d849da91ea3bf711ed583cb7b7a7da2839ba71309bbf"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be089359ea1154b9a9286c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225a2fa0ff5ef56bbe4b149f3ed15860f78b4e2ad04e158e375c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d133653bb5709d1dbd55f4e1ff6"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde49d764c270176e53e97bdffa58d549073f2c660be0e81293767ed4e4929f9ad34bbb39a529334c57c4a381ffd2a6d4bfdbf1482651b172aa883cc13408fa67758a3e47503f93f87720a3177325f7823251b85275f64636a8f1d599c2e49722f42e93893"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47860cc51f2b0c28a7b77304bd55fe73af663c02d3f52ea053ba43431ca5bab7bfea2f5e9d7121770d88f70ae9649ea713087d1914f7f312147e247f87eb2d4ffef0ac978bf7b6579d57d533355aa20b8b77b13fd09748728a5cc327a8ec470f4013226f"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c3342b816941a26d69c2605ebee5ec5291cc55e15b76146e6745f0601156c3596cb75065a9c57f35585a52e1ac70f69131c23d611ce11ee4ab1ec2c009012d236648e77be9295dd0426f29b764d65de58eb7d01dd42248204f45f8e"},
};

TEST(Blake3, MatchesVectorsOneShotAndExtended) {
  for (const auto& v : kVectors) {
    // Adds the input length to a failure message, as the loop runs the same expectations for every
    // vector.
    SCOPED_TRACE(v.len);
    auto input = pattern(v.len);
    std::string want(v.hash131);
    EXPECT_EQ(hex(blake3(input)), want.substr(0, 64));
    EXPECT_EQ(hex(blake3_xof(input, 131)), want);
    // Shorter output is a prefix of longer output.
    EXPECT_EQ(hex(blake3_xof(input, 7)), want.substr(0, 14));
  }
}

// Splitting the input must not change the digest. Length 0 never enters the inner loop, so there
// the digest of a freshly built hasher is checked.
TEST(Blake3, IncrementalUpdatesAgreeWithOneShot) {
  // A fixed seed repeats the same random pieces on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.len);
    auto input = pattern(v.len);
    // 63 and 65 drift across the block boundary by one byte per call, 64 and 1024 land exactly on
    // block and chunk ends, where compression is put off until more input comes, and 0 stands for
    // random sizes.
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1024}, size_t{0}}) {
      Blake3Hasher h;
      size_t pos = 0;
      while (pos < input.size()) {
        // A draw may be 0, which also feeds empty spans to `update`; the position then stays put
        // and the loop draws again.
        size_t n = piece ? piece : std::uniform_int_distribution<size_t>(0, 3000)(rng);
        // Clamps the last piece, because `subspan` requires the range to lie inside the input.
        n = std::min(n, input.size() - pos);
        h.update(std::span<const uint8_t>(input).subspan(pos, n));
        pos += n;
      }
      EXPECT_EQ(hex(h.finalize()), std::string(v.hash131).substr(0, 64)) << "piece " << piece;
    }
  }
}

// `finalize` is called halfway and its result dropped; what counts is that the state afterwards
// still leads to the one-shot digest.
TEST(Blake3, FinalizeDoesNotDisturbLaterUpdates) {
  auto input = pattern(5121);
  Blake3Hasher h;
  // 3000 bytes are two full chunks, already merged into one stack entry, plus 952 bytes: 14 blocks
  // and 56 buffered bytes. The early `finalize` thus has both a stack and a partial block to leave
  // untouched.
  h.update(std::span<const uint8_t>(input).first(3000));
  (void)h.finalize();
  h.update(std::span<const uint8_t>(input).subspan(3000));
  EXPECT_EQ(h.finalize(), blake3(input));
}

// The b3sum tool as an independent peer, over sizes around the tree's shape changes.
TEST(Blake3, AgreesWithB3sum) {
  // `command -v` is answered by the shell with a non-zero status when the tool is not found, and
  // the test is then skipped, not failed.
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  // The process id keeps test processes running at the same time out of each other's input file.
  auto dir = std::filesystem::temp_directory_path() / ("blake3_peer_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937 rng(11);
  // 1088 is one chunk plus exactly one block, 32768 is a complete tree of 32 chunks, 32769 adds a
  // one-byte chunk to it, and 65535 stops one byte short of 64 chunks.
  std::vector<size_t> sizes = {63, 64, 65, 1088, 2047, 32768, 32769, 65535, 1048577};
  for (int i = 0; i < 6; ++i) sizes.push_back(std::uniform_int_distribution<size_t>(0, 300000)(rng));
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    auto file = dir / "in.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before b3sum opens it. Opening it also truncates what the previous size left behind.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    // `--no-names` leaves just the digest on the line, so it can be compared whole. 200 bytes
    // reach into a fourth output block (3 * 64 + 8).
    std::string cmd = "b3sum --no-names --length 200 " + file.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Large enough for the 400 hex digits, the newline and the terminating zero, so one `fgets`
    // takes the whole line.
    char buf[512] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    std::string want(buf);
    while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
    EXPECT_EQ(hex(blake3_xof(data, 200)), want);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velkor::platform::hash
