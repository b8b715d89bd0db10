// Huffman coder: statistics, the tree build with its weight list, the tree description and
// the codes.
//
// The weight list is kept in non-increasing order of weight. A new entry goes after every
// entry of equal or greater weight; when the entry it displaces has the same weight as the
// last entry (so that all entries from there on are equal), that entry moves to the end
// instead of shifting the whole run. Merging takes the last two entries (right child = the
// last). Internal nodes are numbered from kNodeBase upward so that one integer names either
// a symbol or a node. The tree description is read back by mediautil/huffman/huff_decode.h.
#include "kephuff.h"

#include <cstring>

#include "kepmem.h"

namespace {

constexpr uint32_t kNodeBase = 65536;
constexpr uint32_t kMaxCodeLength = 30;
constexpr uint32_t kMaxLeftNodes = 524280 / 8;  // internal nodes allowed under a left child
constexpr uint32_t kEscapeMinHits = 32;         // an escape hit this often gets a code

bool IsNode(uint32_t id) { return id >= kNodeBase; }

// Work arrays of one outermost build, shared by the sub-coders' builds.
struct Work {
  uint32_t capacity;  // entries of each array: the outermost coder's symbol count
  uint32_t* list_id;  // the weight list (ids), later the traversal stack
  int64_t* list_w;    // the weight list (weights), later per-node counts
  uint32_t* left;     // children of internal node k (by k = id - kNodeBase)
  uint32_t* right;
};

bool WorkAlloc(Work* w, uint32_t symbols) {
  w->capacity = symbols;
  const uint32_t ids = symbols * uint32_t(sizeof(uint32_t));
  const uint32_t weights = symbols * uint32_t(sizeof(int64_t));
  uint8_t* block = static_cast<uint8_t*>(kepmalloc(3 * ids + weights));
  if (!block) return false;
  w->list_w = reinterpret_cast<int64_t*>(block);
  w->list_id = reinterpret_cast<uint32_t*>(block + weights);
  w->left = w->list_id + symbols;
  w->right = w->left + symbols;
  return true;
}

void WorkFree(Work* w) { kepfree(w->list_w); }

// Inserts (id, weight) into the list of n entries by the rule above; returns the new count.
uint32_t ListInsert(Work* w, uint32_t n, uint32_t id, int64_t weight) {
  // First position whose weight is smaller than the new one (binary search on a
  // non-increasing sequence).
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (w->list_w[mid] < weight)
      hi = mid;
    else
      lo = mid + 1;
  }
  const uint32_t pos = lo;
  if (pos < n && w->list_w[pos] == w->list_w[n - 1]) {
    w->list_id[n] = w->list_id[pos];
    w->list_w[n] = w->list_w[pos];
  } else if (pos < n) {
    std::memmove(w->list_id + pos + 1, w->list_id + pos, (n - pos) * sizeof(uint32_t));
    std::memmove(w->list_w + pos + 1, w->list_w + pos, (n - pos) * sizeof(int64_t));
  }
  w->list_id[pos] = id;
  w->list_w[pos] = weight;
  return n + 1;
}

void UpdateRecent(HUFF* h, uint32_t v) {
  if (v == h->recent[0]) return;
  h->recent[2] = h->recent[1];
  h->recent[1] = h->recent[0];
  h->recent[0] = v;
}

void PutBits(HUFF* h, uint32_t value, uint32_t count) {
  if (count) KEPFilePutBits(h->output, value, count);
}

// A symbol inside the tree description: 8 bits, or for a 16-bit coder its low byte coded
// by `low` and its high byte by `high`.
void PutSymbol(HUFF* h, uint32_t symbol) {
  if (!h->low) {
    PutBits(h, symbol, 8);
    return;
  }
  HuffEncode(h->low, symbol & 0xFF);
  HuffEncode(h->high, symbol >> 8);
}

void ResetCounters(HUFF* h) {
  h->input_bytes = 0;
  h->output_bits = 0;
}

int32_t Build(HUFF* h, Work* w);

// Steps of a 16-bit build before the weight list: escape symbols, the sub-coders'
// statistics (one count per distinct symbol byte) and their trees.
bool PrepareWide(HUFF* h, Work* w) {
  uint32_t search = 0;
  for (int slot = 0; slot < 3; ++slot) {
    while (search < 65535 && h->counts_codes[search] != 0) ++search;
    const uint32_t hits = h->escape[slot];
    if (search >= 65535) {
      h->escape[slot] = HUFF_NO_ESCAPE;  // every value is in use: this slot has no escape
      continue;
    }
    const uint32_t symbol = search++;
    h->escape[slot] = symbol;
    if (hits >= kEscapeMinHits)
      h->counts_codes[symbol] = int32_t(hits);
    else
      h->lengths[symbol] = HUFF_NO_CODE;
  }
  HuffInitStats(h->low);
  HuffInitStats(h->high);
  for (uint32_t s = 0; s < h->symbols; ++s) {
    if (h->counts_codes[s] == 0) continue;
    HuffAddStat(h->low, s & 0xFF);
    HuffAddStat(h->high, s >> 8);
  }
  return Build(h->low, w) >= 0 && Build(h->high, w) >= 0;
}

void PutEscapes(HUFF* h) {
  if (!h->low) return;
  for (int slot = 0; slot < 3; ++slot) PutBits(h, h->escape[slot], 16);
}

int32_t Build(HUFF* h, Work* w) {
  h->too_deep = 0;
  h->recent[0] = h->recent[1] = h->recent[2] = 0;
  if (!h->has_stats) {
    PutBits(h, 0, 1);
    ResetCounters(h);
    return 12;
  }
  PutBits(h, 1, 1);
  std::memset(h->lengths, 0, h->symbols);
  if (h->low && !PrepareWide(h, w)) return -1;

  uint32_t n = 0;
  for (uint32_t s = 0; s < h->symbols; ++s)
    if (h->counts_codes[s] != 0) n = ListInsert(w, n, s, h->counts_codes[s]);
  // Counts become codes from here on.
  for (uint32_t s = 0; s < h->symbols; ++s) h->counts_codes[s] = 0;

  if (n == 1) {
    const uint32_t symbol = w->list_id[0];
    h->lengths[symbol] = 0;
    PutEscapes(h);
    PutBits(h, 0, 1);
    PutSymbol(h, symbol);
    PutBits(h, 0, 1);
    ResetCounters(h);
    return 20;
  }

  uint32_t nodes = 0;
  while (n > 1) {
    const uint32_t right = w->list_id[n - 1];
    const uint32_t left = w->list_id[n - 2];
    const int64_t weight = w->list_w[n - 1] + w->list_w[n - 2];
    w->left[nodes] = left;
    w->right[nodes] = right;
    n = ListInsert(w, n - 2, kNodeBase + nodes, weight);
    ++nodes;
  }
  const uint32_t root = w->list_id[0];

  // Codes: depth-first from the root; a left step appends 0, a right step 1, the first step
  // in the lowest bit. The stack holds (id, code, depth) in three parallel slots of the list
  // arrays, which the merging no longer needs.
  {
    uint32_t* stack_id = w->list_id;
    int64_t* stack_code = w->list_w;  // code in the low 32 bits, depth above
    uint32_t top = 0;
    stack_id[top] = root;
    stack_code[top++] = 0;
    while (top) {
      --top;
      const uint32_t id = stack_id[top];
      const uint32_t code = uint32_t(stack_code[top]);
      const uint32_t depth = uint32_t(stack_code[top] >> 32);
      if (depth > kMaxCodeLength) {
        h->too_deep = 1;
        return -1;
      }
      if (!IsNode(id)) {
        h->counts_codes[id] = int32_t(code);
        h->lengths[id] = uint8_t(depth);
        continue;
      }
      const uint32_t k = id - kNodeBase;
      const int64_t next = int64_t(depth + 1) << 32;
      stack_id[top] = w->right[k];
      stack_code[top++] = next | (code | (depth < 32 ? 1u << depth : 0));
      stack_id[top] = w->left[k];
      stack_code[top++] = next | code;
    }
  }

  PutEscapes(h);
  PutBits(h, 1, 1);

  // Size check down the right-hand spine: the internal nodes under each left child.
  // Children are always made before their parent, so one pass in creation order counts them.
  {
    int64_t* inner = w->list_w;
    for (uint32_t k = 0; k < nodes; ++k) {
      inner[k] = 1;
      if (IsNode(w->left[k])) inner[k] += inner[w->left[k] - kNodeBase];
      if (IsNode(w->right[k])) inner[k] += inner[w->right[k] - kNodeBase];
    }
    for (uint32_t id = root; IsNode(id); id = w->right[id - kNodeBase]) {
      const uint32_t left = w->left[id - kNodeBase];
      const int64_t under = IsNode(left) ? inner[left - kNodeBase] : 0;
      if (under > int64_t(kMaxLeftNodes)) return -1;
    }
  }

  // Pre-order description below the root bit: left child first; an internal child is a 1
  // bit and its children, a leaf a 0 bit and its symbol.
  {
    uint32_t* stack = w->list_id;
    uint32_t top = 0;
    stack[top++] = w->right[root - kNodeBase];
    stack[top++] = w->left[root - kNodeBase];
    while (top) {
      const uint32_t id = stack[--top];
      if (IsNode(id)) {
        PutBits(h, 1, 1);
        stack[top++] = w->right[id - kNodeBase];
        stack[top++] = w->left[id - kNodeBase];
      } else {
        PutBits(h, 0, 1);
        PutSymbol(h, id);
      }
    }
  }
  PutBits(h, 0, 1);
  ResetCounters(h);
  return int32_t(16 + 8 * nodes);
}

}  // namespace

extern "C" {

HUFF* HuffOpen(uint8_t eight_bit) {
  const uint32_t symbols = eight_bit ? 256 : 65536;
  const uint32_t record = (uint32_t(sizeof(HUFF)) + 31) & ~31u;
  uint8_t* block = static_cast<uint8_t*>(kepmalloc(record + symbols * 5));
  if (!block) return nullptr;
  HUFF* h = reinterpret_cast<HUFF*>(block);
  std::memset(h, 0, sizeof(HUFF));
  h->symbols = symbols;
  h->counts_codes = reinterpret_cast<int32_t*>(block + record);
  h->lengths = block + record + symbols * 4;
  std::memset(h->counts_codes, 0, symbols * 4);
  std::memset(h->lengths, 0, symbols);
  if (!eight_bit) {
    h->low = HuffOpen(1);
    h->high = HuffOpen(1);
    if (!h->low || !h->high) {
      HuffClose(h);
      return nullptr;
    }
  }
  return h;
}

void HuffSetOutput(HUFF* h, KEPFILE* output) {
  if (!h) return;
  h->output = output;
  if (h->low) HuffSetOutput(h->low, output);
  if (h->high) HuffSetOutput(h->high, output);
}

void HuffClose(HUFF* h) {
  if (!h) return;
  HuffClose(h->low);
  HuffClose(h->high);
  kepfree(h);
}

void HuffInitStats(HUFF* h) {
  if (!h) return;
  std::memset(h->counts_codes, 0, h->symbols * 4);
  std::memset(h->lengths, 0, h->symbols);
  h->escape[0] = h->escape[1] = h->escape[2] = 0;
  h->recent[0] = h->recent[1] = h->recent[2] = 0;
  h->has_stats = 0;
}

void HuffInitLasts(HUFF* h) {
  if (h) h->recent[0] = h->recent[1] = h->recent[2] = 0;
}

void HuffAddStat(HUFF* h, uint32_t value) {
  if (!h) return;
  h->has_stats = 1;
  value &= h->symbols - 1;
  if (h->low) {
    for (int i = 0; i < 3; ++i) {
      if (value != h->recent[i]) continue;
      ++h->escape[i];
      if (h->counts_codes[value] == 0) h->counts_codes[value] = 1;
      if (i > 0) UpdateRecent(h, value);
      return;
    }
    UpdateRecent(h, value);
  }
  ++h->counts_codes[value];
}

int32_t HuffStartEncode(HUFF* h) {
  if (!h) return -1;
  Work w;
  if (!WorkAlloc(&w, h->symbols)) return -1;
  const int32_t result = Build(h, &w);
  WorkFree(&w);
  return result;
}

void HuffEncode(HUFF* h, uint32_t value) {
  if (!h) return;
  value &= h->symbols - 1;
  uint32_t symbol = value;
  if (h->low) {
    for (int i = 0; i < 3; ++i) {
      const uint32_t e = h->escape[i];
      if (value != h->recent[i] || e == HUFF_NO_ESCAPE) continue;
      if (h->lengths[e] != HUFF_NO_CODE && h->lengths[e] < h->lengths[value]) {
        symbol = e;
        break;
      }
    }
    UpdateRecent(h, value);
    h->input_bytes += 2;
  } else {
    h->input_bytes += 1;
  }
  const uint32_t length = h->lengths[symbol] == HUFF_NO_CODE ? 0 : h->lengths[symbol];
  h->output_bits += length;
  PutBits(h, uint32_t(h->counts_codes[symbol]), length);
}

}  // extern "C"
