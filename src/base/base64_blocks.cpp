// Vector decoding of plain standard Base64, for the x86-64 processors that
// have SSSE3 or AVX2 (the baseline, SSE2, has no byte shuffle). Both kernels
// are built with target attributes and chosen at run time, so the program
// itself still runs on any x86-64 processor; elsewhere there are none.
//
// A block is classified with two 16-entry tables, one looked up by each
// half (nibble) of every byte: a byte is a symbol exactly when its two
// entries share no bit. The same high nibble then picks what to add to
// turn the symbol into its six bits ('/' shares its high nibble with '+'
// and gets its own entry), and two multiply-adds pack four six-bit values
// into three bytes.
#include "base/base64_blocks.h"

#include <cstdint>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ZV_BASE64_X86 1
#include <immintrin.h>
#endif

namespace zv {

#ifdef ZV_BASE64_X86
namespace {

// Indexed by the low nibble; a bit for each group of high nibbles where
// that low nibble is not a symbol (0x10: every high nibble but 2-7).
#define ZV_B64_LO 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A
// Indexed by the high nibble: its group's bit.
#define ZV_B64_HI 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10
// Indexed by the high nibble (less one for '/'): what turns a symbol into
// its value ('+' 43 -> 62, '/' 47 -> 63, '0' 48 -> 52, 'A' 65 -> 0, 'a' 97 -> 26).
#define ZV_B64_ROLL 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0

__attribute__((target("ssse3"))) std::size_t decodeSsse3(const unsigned char* in, std::size_t n, char* out) {
  const __m128i lutLo = _mm_setr_epi8(ZV_B64_LO);
  const __m128i lutHi = _mm_setr_epi8(ZV_B64_HI);
  const __m128i lutRoll = _mm_setr_epi8(ZV_B64_ROLL);
  // Keeps a nibble as a shuffle index (bit 5 is ignored by the shuffle,
  // bit 7 would zero the entry) and is '/' itself.
  const __m128i mask2F = _mm_set1_epi8(0x2F);
  const __m128i zero = _mm_setzero_si128();
  const __m128i pairs = _mm_set1_epi32(0x01400140);
  const __m128i quads = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t done = 0;
  while (done + 16 <= n) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hiNibbles = _mm_and_si128(_mm_srli_epi32(text, 4), mask2F);
    const __m128i loNibbles = _mm_and_si128(text, mask2F);
    const __m128i lo = _mm_shuffle_epi8(lutLo, loNibbles);
    const __m128i hi = _mm_shuffle_epi8(lutHi, hiNibbles);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), zero)) != 0xFFFF) break;
    const __m128i slash = _mm_cmpeq_epi8(text, mask2F);
    const __m128i roll = _mm_shuffle_epi8(lutRoll, _mm_add_epi8(slash, hiNibbles));
    const __m128i values = _mm_add_epi8(text, roll);
    const __m128i merged = _mm_madd_epi16(_mm_maddubs_epi16(values, pairs), quads);
    const __m128i bytes = _mm_shuffle_epi8(merged, order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
    const std::uint32_t tail = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
    std::memcpy(out + 8, &tail, 4);
    out += 12;
    done += 16;
  }
  return done;
}

// Not on Windows: GCC there cannot give 32-byte vectors that spill to the
// stack their alignment, so the 16-byte kernel serves.
#ifndef _WIN32
__attribute__((target("avx2"))) std::size_t decodeAvx2(const unsigned char* in, std::size_t n, char* out) {
  const __m256i lutLo = _mm256_setr_epi8(ZV_B64_LO, ZV_B64_LO);
  const __m256i lutHi = _mm256_setr_epi8(ZV_B64_HI, ZV_B64_HI);
  const __m256i lutRoll = _mm256_setr_epi8(ZV_B64_ROLL, ZV_B64_ROLL);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pairs = _mm256_set1_epi32(0x01400140);
  const __m256i quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  // The twelve bytes of each half side by side.
  const __m256i together = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t done = 0;
  while (done + 32 <= n) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(text, mask2F);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i slash = _mm256_cmpeq_epi8(text, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(slash, hiNibbles));
    const __m256i values = _mm256_add_epi8(text, roll);
    const __m256i merged = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairs), quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merged, order), together);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
    out += 24;
    done += 32;
  }
  return done;
}
#endif

bool hasSsse3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}

[[maybe_unused]] bool hasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

}  // namespace
#endif

Base64BlockDecoder base64BlockDecoder(Base64Kernel kernel) {
#ifdef ZV_BASE64_X86
  switch (kernel) {
    case Base64Kernel::scalar: return nullptr;
    case Base64Kernel::ssse3: return hasSsse3() ? decodeSsse3 : nullptr;
    case Base64Kernel::avx2:
#ifndef _WIN32
      return hasAvx2() ? decodeAvx2 : nullptr;
#else
      return nullptr;
#endif
  }
#endif
  (void)kernel;
  return nullptr;
}

Base64BlockDecoder fastestBase64BlockDecoder() {
  if (auto wide = base64BlockDecoder(Base64Kernel::avx2)) return wide;
  return base64BlockDecoder(Base64Kernel::ssse3);
}

}  // namespace zv
