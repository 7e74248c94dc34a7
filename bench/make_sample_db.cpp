// Writes a deterministic database-like file: 8 KiB pages of records with
// text, numbers and a little binary noise, compressing about 2x to 4x.
// Usage: make_sample_db SIZE_BYTES OUTPUT
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Random {  // xorshift64*, fixed seed: the same file every time
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // state must not be 0: the shifts and xors would keep it there and every result would be 0.
  uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};

const char* const kWords[] = {"invoice", "customer", "order",   "shipped", "pending", "returned", "Harbour",
                              "Mill",    "Street",   "account", "balance", "credit",  "debit",    "north",
                              "south",   "ledger",   "stock",   "item",    "pallet",  "crate",    "supplier",
                              "Anders",  "Brook",    "Castell", "Dunmore", "Elling",  "Fairview", "Gorse"};

// Appends one line: id, amount, 3 to 8 words and up to 11 random bytes. It does not check the page
// length, so main cuts the page afterwards.
void AppendRecord(Random& rng, std::string& page, uint32_t id) {
  char number[64];
  std::snprintf(number, sizeof number, "%08u|%6u.%02u|", id, rng.Below(100000), rng.Below(100));
  page += number;
  int words = 3 + static_cast<int>(rng.Below(6));
  for (int i = 0; i < words; ++i) {
    page += kWords[rng.Below(sizeof kWords / sizeof kWords[0])];
    page += ' ';
  }
  int noise = static_cast<int>(rng.Below(12));  // hashes, keys: incompressible
  for (int i = 0; i < noise; ++i) page += static_cast<char>(rng.Next() & 0xFF);
  page += '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_sample_db SIZE_BYTES OUTPUT\n");
    return 2;
  }
  uint64_t size = std::strtoull(argv[1], nullptr, 10);
  FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::perror(argv[2]);
    return 1;
  }
  constexpr size_t kPage = 8192;
  Random rng;
  std::string page;
  uint32_t id = 0;
  for (uint64_t written = 0; written < size;) {
    page.assign(16, '\0');
    std::memcpy(page.data(), "PAGE", 4);
    // Only the last page can be written short, so written is a multiple of kPage here and the
    // division is exact.
    uint64_t number = written / kPage;
    std::memcpy(page.data() + 8, &number, 8);
    while (page.size() < kPage) AppendRecord(rng, page, ++id);
    // The loop above stops at or past kPage, so this only cuts the last record; the next page
    // starts with a new id.
    page.resize(kPage, '\0');
    // For a size of 10000 the second page writes only 1808 bytes.
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPage, size - written));
    if (std::fwrite(page.data(), 1, n, out) != n) {
      std::perror("write");
      return 1;
    }
    written += n;
  }
  // fclose flushes what is still buffered, so a late write error shows up here and fails the run.
  return std::fclose(out) == 0 ? 0 : 1;
}
