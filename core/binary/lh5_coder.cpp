// The dictionary block coder (-lh5- stream): an LZ77 pass over an 8 KB window, found through a suffix
// tree, whose items are written with Huffman codes rebuilt and sent at the head of every block.
//
// The encoder's output is fixed to the byte by its match rules (the tree's most recent positions and
// one step of lazy matching) and by the tree-building and tie rules of its Huffman codes, so every
// step below keeps the order of operations of the stream's reference behaviour.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/binary/block_coders.h"

namespace {

// ------------------------------------------------------------------------------------------------
// Constants of the format

constexpr int DICBIT = 13;
constexpr int DICSIZ = 1 << DICBIT;  // window: 8,192 bytes
constexpr int MAXMATCH = 256;
constexpr int THRESHOLD = 3;
constexpr int NC = 255 + MAXMATCH + 2 - THRESHOLD;  // literal/length alphabet: 510
constexpr int NP = DICBIT + 1;                      // position alphabet: 14
constexpr int NT = 16 + 3;                          // code-length alphabet: 19
constexpr int NPT = NT;                             // the shared code-length/position tables
constexpr int CBIT = 9;
constexpr int PBIT = 4;
constexpr int TBIT = 5;
constexpr int TREE_NODES = 2 * NC - 1;  // left/right arrays: leaves and internal nodes

// Encoder window arrays.
constexpr int TEXT_SIZE = DICSIZ * 2 + MAXMATCH;  // 16,640
constexpr int LEVEL_SIZE = DICSIZ + 256;          // internal nodes and the 256 roots
constexpr int PARENT_SIZE = DICSIZ * 2;           // internal nodes and leaves
constexpr int MAX_HASH_VAL = 3 * DICSIZ + (DICSIZ / 512 + 1) * 255;  // 28,911
constexpr int NEXT_SIZE = MAX_HASH_VAL + 1;
constexpr uint16_t PERC_FLAG = 0x8000;  // recent position still to be propagated to the parent
constexpr int NIL = 0;

constexpr uint32_t kItemBufferSize = 16384;
constexpr uint32_t kMinItemBufferSize = 256;  // a block needs more than 24 bytes; below this, give up

// The chain slot of the children of q that begin with byte c.
inline int HASH(int q, int c) { return q + (c << (DICBIT - 9)) + DICSIZ * 2; }

// ------------------------------------------------------------------------------------------------
// The context of one call

// All state of one compression or expansion; calls share nothing.
struct Globals {
  // Source and destination.
  const uint8_t* src = nullptr;     // read cursor
  const uint8_t* srcEnd = nullptr;  // end of the source
  uint8_t* dst = nullptr;           // destination start
  uint8_t* dstCursor = nullptr;     // next byte to write
  uint8_t* dstEnd = nullptr;        // end of the destination's capacity
  bool noRoom = false;              // a byte was refused by the capacity; the encoder stops

  // Encoder window (allocate_memory / free_memory).
  uint8_t* text = nullptr;        // two windows and a match's length of look-ahead
  uint8_t* level = nullptr;       // depth of internal nodes and roots
  uint8_t* childcount = nullptr;  // children of internal nodes (kept modulo 256, never read for roots)
  uint16_t* position = nullptr;   // most recent position under a node; PERC_FLAG pending upward
  int16_t* parent = nullptr;      // 0 for a leaf outside the tree
  int16_t* prev = nullptr;        // node or chain slot before a node in its chain
  int16_t* next = nullptr;        // next node in a chain; free list; a replaced leaf's successor
  int pos = 0;                    // current position, DICSIZ..2*DICSIZ-1
  int matchpos = 0;               // start of the longest match of the current position
  int matchlen = 0;               // its length
  int64_t remainder = 0;          // bytes still to be coded from the current position on
  int avail = 0;                  // head of the free list of internal nodes

  // Item buffer and Huffman tables.
  uint8_t* buf = nullptr;    // items of the current block: flag bytes, symbols, distances
  uint32_t bufsiz = 0;
  uint32_t output_pos = 0;   // next free byte of the buffer
  uint32_t output_mask = 0;  // flag bit of the next item; 0 when a new flag byte is due
  uint32_t cpos = 0;         // the current flag byte
  uint16_t c_freq[2 * NC - 1] = {};  // symbol counts, then internal node weights of make_tree
  uint16_t t_freq[2 * NT - 1] = {};
  uint16_t p_freq[2 * NP - 1] = {};
  uint8_t c_len[NC] = {};
  uint16_t c_code[NC] = {};
  uint8_t pt_len[NPT] = {};
  uint16_t pt_code[NPT] = {};
  uint16_t left[TREE_NODES] = {};
  uint16_t right[TREE_NODES] = {};

  // make_tree's working state.
  int n = 0;                      // alphabet size of the tree being built
  int heapsize = 0;
  int16_t heap[NC + 1] = {};      // 1-based priority queue of symbols and nodes by weight
  uint16_t* freq = nullptr;
  uint8_t* len = nullptr;
  uint16_t* sortptr = nullptr;    // leaves in the order they left the heap
  uint16_t len_cnt[17] = {};      // number of codes of each length, 16 standing for 16 and longer
  int depth = 0;                  // recursion depth of count_len

  // Bit writer: the pending byte and the number of its free bits (1-8).
  uint32_t subbitbuf = 0;
  int bitcount = 8;

  // Bit reader: the next bits of the stream, top-aligned, zero past its end (the reader of the
  // format reads zero bits there); at least 57 of them are valid after every fillbuf.
  uint64_t bitbuf = 0;
  int bitsInBuf = 0;  // valid bits in bitbuf

  // Decoder.
  uint32_t blocksize = 0;             // items left in the current block
  uint16_t c_table[4096] = {};        // literal/length symbol (or tree node) by the next 12 bits
  uint16_t pt_table[256] = {};        // code-length or position symbol (or node) by the next 8 bits
  bool malformed = false;             // the stream holds something no encoder writes

  ~Globals() { free_memory(); std::free(buf); }

  // Encoder.
  bool allocate_memory();
  void free_memory();
  void init_slide();
  int child(int q, int c);
  void makechild(int q, int c, int r);
  void split(int old);
  void insert_node();
  void delete_node();
  void get_next_match();
  int32_t encode();
  bool huf_encode_start();
  void output(unsigned c, unsigned p);
  void send_block();
  void huf_encode_end();
  int make_tree(int nparm, uint16_t* freqparm, uint8_t* lenparm, uint16_t* codeparm);
  void downheap(int i);
  void count_len(int i);
  void make_len(int root);
  void make_code(int nchar, const uint8_t* lens, uint16_t* code);
  void count_t_freq();
  void write_pt_len(int nn, int nbit, int i_special);
  void write_c_len();
  void encode_p(unsigned p);
  void putbits(int n, unsigned x);
  void putbyte(unsigned b);

  // Decoder.
  void fillbuf(int n);
  unsigned getbits(int n);
  unsigned peekbits(int n) const { return unsigned(bitbuf >> (64 - n)); }
  bool make_table(int nchar, const uint8_t* bitlen, int tablebits, uint16_t* table);
  bool read_pt_len(int nn, int nbit, int i_special);
  bool read_c_len();
  unsigned decode_c();
  unsigned decode_p();
  unsigned walk(unsigned j, unsigned limit, int tablebits);
};

// ------------------------------------------------------------------------------------------------
// Encoder: the sliding window and its suffix tree

bool Globals::allocate_memory() {
  text = new (std::nothrow) uint8_t[TEXT_SIZE]();
  level = text ? new (std::nothrow) uint8_t[LEVEL_SIZE]() : nullptr;
  childcount = level ? new (std::nothrow) uint8_t[LEVEL_SIZE]() : nullptr;
  position = childcount ? new (std::nothrow) uint16_t[LEVEL_SIZE]() : nullptr;
  parent = position ? new (std::nothrow) int16_t[PARENT_SIZE]() : nullptr;
  prev = parent ? new (std::nothrow) int16_t[PARENT_SIZE]() : nullptr;
  next = prev ? new (std::nothrow) int16_t[NEXT_SIZE]() : nullptr;
  if (next) return true;
  free_memory();
  return false;
}

void Globals::free_memory() {
  delete[] text;
  delete[] level;
  delete[] childcount;
  delete[] position;
  delete[] parent;
  delete[] prev;
  delete[] next;
  text = level = childcount = nullptr;
  position = nullptr;
  parent = prev = next = nullptr;
}

// Sets up the empty tree in the arrays that allocate_memory has just zeroed: the roots at depth 1,
// every internal node on the free list. (The leaves' parents, the roots' positions and the chain
// slots start as NIL, the zero they already hold.)
void Globals::init_slide() {
  static_assert(NIL == 0);
  std::fill(level + DICSIZ, level + DICSIZ + 256, uint8_t(1));
  avail = 1;
  for (int i = 1; i < DICSIZ - 1; i++) next[i] = int16_t(i + 1);
  next[DICSIZ - 1] = NIL;
}

// q's child for byte c, or NIL.
int Globals::child(int q, int c) {
  int r = next[HASH(q, c)];
  parent[NIL] = int16_t(q);  // sentinel: the chain ends at NIL
  while (parent[r] != q) r = next[r];
  return r;
}

// Makes r q's child for byte c.
void Globals::makechild(int q, int c, int r) {
  int h = HASH(q, c);
  int t = next[h];
  next[h] = int16_t(r);
  next[r] = int16_t(t);
  prev[t] = int16_t(r);
  prev[r] = int16_t(h);
  parent[r] = int16_t(q);
  childcount[q]++;
}

// Puts a new internal node at depth matchlen above old, with old and the current leaf below it.
void Globals::split(int old) {
  int nw = avail;
  avail = next[nw];
  childcount[nw] = 0;
  int t = prev[old];
  prev[nw] = int16_t(t);
  next[t] = int16_t(nw);
  t = next[old];
  next[nw] = int16_t(t);
  prev[t] = int16_t(nw);
  parent[nw] = parent[old];
  level[nw] = uint8_t(matchlen);
  position[nw] = uint16_t(pos);
  makechild(nw, text[matchpos + matchlen], old);
  makechild(nw, text[pos + matchlen], pos);
}

// Adds the leaf of the current position and sets matchpos/matchlen to its longest match.
void Globals::insert_node() {
  int q, r, t;
  if (matchlen >= 4) {
    // The string one position back matched: this one shares all of it but its first byte, so the
    // search starts from the deepest node above that length instead of from the root.
    matchlen--;
    r = (matchpos + 1) | DICSIZ;
    while ((q = parent[r]) == NIL) r = next[r];
    while (level[q] >= matchlen) {
      r = q;
      q = parent[q];
    }
    t = q;
    while (position[t] & PERC_FLAG) {
      position[t] = uint16_t(pos);
      t = parent[t];
    }
    if (t < DICSIZ) position[t] = uint16_t(pos | PERC_FLAG);
  } else {
    q = text[pos] + DICSIZ;
    int c = text[pos + 1];
    if ((r = child(q, c)) == NIL) {
      makechild(q, c, pos);
      matchlen = 1;
      return;
    }
    matchlen = 2;
  }
  for (;;) {
    int j;
    if (r >= DICSIZ) {
      j = MAXMATCH;
      matchpos = r;
    } else {
      j = level[r];
      matchpos = position[r] & ~PERC_FLAG;
    }
    if (matchpos >= pos) matchpos -= DICSIZ;
    const uint8_t* t1 = &text[pos + matchlen];
    const uint8_t* t2 = &text[matchpos + matchlen];
    while (matchlen < j) {
      if (*t1 != *t2) {
        split(r);
        return;
      }
      matchlen++;
      t1++;
      t2++;
    }
    if (matchlen >= MAXMATCH) break;
    position[r] = uint16_t(pos);
    q = r;
    if ((r = child(q, *t1)) == NIL) {
      makechild(q, *t1, pos);
      return;
    }
    matchlen++;
  }
  // A full-length match: the new leaf takes the old leaf's place, and the old leaf's next link leads
  // the search of the following position (the first step above) to it.
  t = prev[r];
  prev[pos] = int16_t(t);
  next[t] = int16_t(pos);
  t = next[r];
  next[pos] = int16_t(t);
  prev[t] = int16_t(pos);
  parent[pos] = int16_t(q);
  parent[r] = NIL;
  next[r] = int16_t(pos);
}

// Removes the leaf of the current position: the string that is leaving the window.
void Globals::delete_node() {
  if (parent[pos] == NIL) return;
  int r = prev[pos];
  int s = next[pos];
  next[r] = int16_t(s);
  prev[s] = int16_t(r);
  r = parent[pos];
  parent[pos] = NIL;
  if (r >= DICSIZ || --childcount[r] > 1) return;

  // r is left with one child and goes; its most recent position moves up to the nodes that were
  // still waiting for it.
  int t = position[r] & ~PERC_FLAG;
  if (t >= pos) t -= DICSIZ;
  s = t;
  int q = parent[r];
  int u;
  while ((u = position[q]) & PERC_FLAG) {
    u &= ~PERC_FLAG;
    if (u >= pos) u -= DICSIZ;
    if (u > s) s = u;
    position[q] = uint16_t(s | DICSIZ);
    q = parent[q];
  }
  if (q < DICSIZ) {
    if (u >= pos) u -= DICSIZ;
    if (u > s) s = u;
    position[q] = uint16_t(s | DICSIZ | PERC_FLAG);
  }
  s = child(r, text[t + level[r]]);
  t = prev[s];
  u = next[s];
  next[t] = int16_t(u);
  prev[u] = int16_t(t);
  t = prev[r];
  next[t] = int16_t(s);
  prev[s] = int16_t(t);
  t = next[r];
  prev[t] = int16_t(s);
  next[s] = int16_t(t);
  parent[s] = parent[r];
  parent[r] = NIL;
  next[r] = int16_t(avail);
  avail = r;
}

// Moves one position on, sliding the window by DICSIZ when it runs out, and finds the new match.
void Globals::get_next_match() {
  remainder--;
  if (++pos == DICSIZ * 2) {
    std::memmove(&text[0], &text[DICSIZ], DICSIZ + MAXMATCH);
    size_t n = std::min<size_t>(size_t(srcEnd - src), DICSIZ);
    if (n > 0) std::memcpy(&text[DICSIZ + MAXMATCH], src, n);
    src += n;
    remainder += int64_t(n);
    pos = DICSIZ;
  }
  delete_node();
  insert_node();
}

int32_t Globals::encode() {
  if (!allocate_memory()) return kCoderMemoryFull;
  init_slide();
  if (!huf_encode_start()) return kCoderMemoryFull;

  size_t n = std::min<size_t>(size_t(srcEnd - src), DICSIZ + MAXMATCH);
  if (n > 0) std::memcpy(&text[DICSIZ], src, n);
  src += n;
  remainder = int64_t(n);
  matchlen = 0;
  pos = DICSIZ;
  insert_node();
  if (matchlen > remainder) matchlen = int(remainder);
  while (remainder > 0 && !noRoom) {
    int lastmatchlen = matchlen;
    int lastmatchpos = matchpos;
    get_next_match();
    if (matchlen > remainder) matchlen = int(remainder);
    if (matchlen > lastmatchlen || lastmatchlen < THRESHOLD) {
      output(text[pos - 1], 0);
    } else {
      output(unsigned(lastmatchlen + (256 - THRESHOLD)),
             unsigned((pos - lastmatchpos - 2) & (DICSIZ - 1)));
      while (--lastmatchlen > 0) get_next_match();
      if (matchlen > remainder) matchlen = int(remainder);
    }
  }
  if (!noRoom) huf_encode_end();
  if (noRoom) return kCoderNoRoom;
  return int32_t(dstCursor - dst);
}

// ------------------------------------------------------------------------------------------------
// Encoder: blocks and their Huffman codes

bool Globals::huf_encode_start() {
  // Any size of buffer gives a valid stream (smaller only means shorter blocks), so a shortage of
  // memory is met by asking for less.
  if (bufsiz == 0) {
    bufsiz = kItemBufferSize;
    while ((buf = static_cast<uint8_t*>(std::malloc(bufsiz))) == nullptr) {
      bufsiz = (bufsiz / 10) * 9;
      if (bufsiz < kMinItemBufferSize) return false;
    }
  }
  buf[0] = 0;
  std::fill(std::begin(c_freq), std::begin(c_freq) + NC, uint16_t(0));
  std::fill(std::begin(p_freq), std::begin(p_freq) + NP, uint16_t(0));
  output_pos = output_mask = 0;
  bitcount = 8;
  subbitbuf = 0;
  return true;
}

// Appends one item to the buffer: a literal byte (c below 256), or a match symbol c with distance p.
void Globals::output(unsigned c, unsigned p) {
  if ((output_mask >>= 1) == 0) {
    output_mask = 1U << 7;
    if (output_pos >= bufsiz - 3 * 8) {
      send_block();
      if (noRoom) return;
      output_pos = 0;
    }
    cpos = output_pos++;
    buf[cpos] = 0;
  }
  buf[output_pos++] = uint8_t(c);
  c_freq[c]++;
  if (c >= 256) {
    buf[cpos] |= uint8_t(output_mask);
    buf[output_pos++] = uint8_t(p >> 8);
    buf[output_pos++] = uint8_t(p);
    c = 0;
    while (p) {
      p >>= 1;
      c++;
    }
    p_freq[c]++;
  }
}

void Globals::send_block() {
  int root = make_tree(NC, c_freq, c_len, c_code);
  unsigned size = c_freq[root];
  putbits(16, size);
  if (root >= NC) {
    count_t_freq();
    root = make_tree(NT, t_freq, pt_len, pt_code);
    if (root >= NT) {
      write_pt_len(NT, TBIT, 3);
    } else {
      putbits(TBIT, 0);
      putbits(TBIT, unsigned(root));
    }
    write_c_len();
  } else {
    putbits(TBIT, 0);
    putbits(TBIT, 0);
    putbits(CBIT, 0);
    putbits(CBIT, unsigned(root));
  }
  root = make_tree(NP, p_freq, pt_len, pt_code);
  if (root >= NP) {
    write_pt_len(NP, PBIT, -1);
  } else {
    putbits(PBIT, 0);
    putbits(PBIT, unsigned(root));
  }
  unsigned at = 0;
  unsigned flags = 0;
  for (unsigned i = 0; i < size && !noRoom; i++) {
    if (i % 8 == 0) {
      flags = buf[at++];
    } else {
      flags <<= 1;
    }
    if (flags & (1U << 7)) {
      unsigned c = buf[at++] + (1U << 8);
      putbits(c_len[c], c_code[c]);
      unsigned k = unsigned(buf[at++]) << 8;
      k += buf[at++];
      encode_p(k);
    } else {
      unsigned c = buf[at++];
      putbits(c_len[c], c_code[c]);
    }
  }
  std::fill(std::begin(c_freq), std::begin(c_freq) + NC, uint16_t(0));
  std::fill(std::begin(p_freq), std::begin(p_freq) + NP, uint16_t(0));
}

void Globals::huf_encode_end() {
  send_block();
  putbits(7, 0);  // writes the partial byte, if any
  std::free(buf);
  buf = nullptr;
}

// Builds the Huffman code of nparm symbols from their counts; returns the root (a symbol when fewer
// than two occur, an internal node from nparm up otherwise).
int Globals::make_tree(int nparm, uint16_t* freqparm, uint8_t* lenparm, uint16_t* codeparm) {
  n = nparm;
  freq = freqparm;
  len = lenparm;
  int avail_node = n;
  heapsize = 0;
  heap[1] = 0;
  for (int i = 0; i < n; i++) {
    len[i] = 0;
    if (freq[i]) heap[++heapsize] = int16_t(i);
  }
  if (heapsize < 2) {
    codeparm[heap[1]] = 0;
    return heap[1];
  }
  for (int i = heapsize / 2; i >= 1; i--) downheap(i);
  sortptr = codeparm;
  int k;
  do {
    int i = heap[1];
    if (i < n) *sortptr++ = uint16_t(i);
    heap[1] = heap[heapsize--];
    downheap(1);
    int j = heap[1];
    if (j < n) *sortptr++ = uint16_t(j);
    k = avail_node++;
    freq[k] = uint16_t(freq[i] + freq[j]);
    heap[1] = int16_t(k);
    downheap(1);
    left[k] = uint16_t(i);
    right[k] = uint16_t(j);
  } while (heapsize > 1);
  sortptr = codeparm;
  make_len(k);
  make_code(nparm, lenparm, codeparm);
  return k;
}

void Globals::downheap(int i) {
  int k = heap[i];
  int j;
  while ((j = 2 * i) <= heapsize) {
    if (j < heapsize && freq[heap[j]] > freq[heap[j + 1]]) j++;
    if (freq[k] <= freq[heap[j]]) break;
    heap[i] = heap[j];
    i = j;
  }
  heap[i] = int16_t(k);
}

void Globals::count_len(int i) {
  if (i < n) {
    len_cnt[std::min(depth, 16)]++;
  } else {
    depth++;
    count_len(left[i]);
    count_len(right[i]);
    depth--;
  }
}

// Sets the code lengths from the tree, moving codes deeper than 16 up so that the lengths still fill
// the code space exactly; the symbols that left the heap first get the longest codes.
void Globals::make_len(int root) {
  for (int i = 0; i <= 16; i++) len_cnt[i] = 0;
  depth = 0;
  count_len(root);
  uint32_t cum = 0;
  for (int i = 16; i > 0; i--) cum += uint32_t(len_cnt[i]) << (16 - i);
  while (cum != (1U << 16)) {
    len_cnt[16]--;
    for (int i = 15; i > 0; i--) {
      if (len_cnt[i] != 0) {
        len_cnt[i]--;
        len_cnt[i + 1] += 2;
        break;
      }
    }
    cum--;
  }
  for (int i = 16; i > 0; i--) {
    int k = len_cnt[i];
    while (--k >= 0) len[*sortptr++] = uint8_t(i);
  }
}

// Assigns canonical codes: by length, then by symbol.
void Globals::make_code(int nchar, const uint8_t* lens, uint16_t* code) {
  uint16_t start[18];
  start[1] = 0;
  for (int i = 1; i <= 16; i++) start[i + 1] = uint16_t((start[i] + len_cnt[i]) << 1);
  for (int i = 0; i < nchar; i++) code[i] = start[lens[i]]++;
}

// Counts the code-length symbols exactly as write_c_len will send them.
void Globals::count_t_freq() {
  for (int i = 0; i < NT; i++) t_freq[i] = 0;
  int nn = NC;
  while (nn > 0 && c_len[nn - 1] == 0) nn--;
  int i = 0;
  while (i < nn) {
    int k = c_len[i++];
    if (k == 0) {
      int count = 1;
      while (i < nn && c_len[i] == 0) {
        i++;
        count++;
      }
      if (count <= 2) {
        t_freq[0] = uint16_t(t_freq[0] + count);
      } else if (count <= 18) {
        t_freq[1]++;
      } else if (count == 19) {
        t_freq[0]++;
        t_freq[1]++;
      } else {
        t_freq[2]++;
      }
    } else {
      t_freq[k + 2]++;
    }
  }
}

void Globals::write_pt_len(int nn, int nbit, int i_special) {
  while (nn > 0 && pt_len[nn - 1] == 0) nn--;
  putbits(nbit, unsigned(nn));
  int i = 0;
  while (i < nn) {
    int k = pt_len[i++];
    if (k <= 6) {
      putbits(3, unsigned(k));
    } else {
      putbits(k - 3, (1U << (k - 3)) - 2);
    }
    if (i == i_special) {
      while (i < 6 && pt_len[i] == 0) i++;
      putbits(2, unsigned(i - 3) & 3);
    }
  }
}

void Globals::write_c_len() {
  int nn = NC;
  while (nn > 0 && c_len[nn - 1] == 0) nn--;
  putbits(CBIT, unsigned(nn));
  int i = 0;
  while (i < nn) {
    int k = c_len[i++];
    if (k == 0) {
      int count = 1;
      while (i < nn && c_len[i] == 0) {
        i++;
        count++;
      }
      if (count <= 2) {
        for (k = 0; k < count; k++) putbits(pt_len[0], pt_code[0]);
      } else if (count <= 18) {
        putbits(pt_len[1], pt_code[1]);
        putbits(4, unsigned(count - 3));
      } else if (count == 19) {
        putbits(pt_len[0], pt_code[0]);
        putbits(pt_len[1], pt_code[1]);
        putbits(4, 15);
      } else {
        putbits(pt_len[2], pt_code[2]);
        putbits(CBIT, unsigned(count - 20));
      }
    } else {
      putbits(pt_len[k + 2], pt_code[k + 2]);
    }
  }
}

void Globals::encode_p(unsigned p) {
  unsigned c = 0;
  for (unsigned q = p; q; q >>= 1) c++;
  putbits(pt_len[c], pt_code[c]);
  if (c > 1) putbits(int(c - 1), p & (0xFFFFU >> (17 - c)));
}

// Writes the n low bits of x, highest first.
void Globals::putbits(int n, unsigned x) {
  if (n < bitcount) {
    subbitbuf |= x << (bitcount -= n);
  } else {
    putbyte(subbitbuf | (x >> (n -= bitcount)));
    if (n < 8) {
      subbitbuf = (x << (bitcount = 8 - n)) & 0xFF;
    } else {
      putbyte(x >> (n - 8));
      subbitbuf = (x << (bitcount = 16 - n)) & 0xFF;
    }
  }
  subbitbuf &= 0xFF;
}

void Globals::putbyte(unsigned b) {
  if (dstCursor == dstEnd) {
    noRoom = true;
    return;
  }
  *dstCursor++ = uint8_t(b);
}

// ------------------------------------------------------------------------------------------------
// Decoder

// Drops the next n bits (n at most 32) and tops the buffer up: after it, at least 57 bits are
// ready, zeros past the end of the stream.
void Globals::fillbuf(int n) {
  bitbuf <<= n;
  bitsInBuf -= n;
  while (bitsInBuf <= 56) {
    uint64_t byte = src < srcEnd ? *src++ : 0;
    bitbuf |= byte << (56 - bitsInBuf);
    bitsInBuf += 8;
  }
}

unsigned Globals::getbits(int n) {
  if (n == 0) return 0;
  unsigned x = peekbits(n);
  fillbuf(n);
  return x;
}

// Builds the look-up table of a canonical code: codes of up to tablebits bits fill every entry they
// begin; longer ones hang binary trees (nodes from nchar up in left/right) off their first tablebits
// bits. Refuses lengths above 16 and lengths that do not fill the code space exactly.
bool Globals::make_table(int nchar, const uint8_t* bitlen, int tablebits, uint16_t* table) {
  uint32_t count[17] = {};
  for (int i = 0; i < nchar; i++) {
    if (bitlen[i] > 16) return false;
    count[bitlen[i]]++;
  }
  uint32_t start[18];
  start[1] = 0;
  for (int i = 1; i <= 16; i++) start[i + 1] = start[i] + (count[i] << (16 - i));
  if (start[17] != (1U << 16)) return false;

  const int jutbits = 16 - tablebits;
  uint32_t weight[17];
  for (int i = 1; i <= tablebits; i++) {
    start[i] >>= jutbits;
    weight[i] = 1U << (tablebits - i);
  }
  for (int i = tablebits + 1; i <= 16; i++) weight[i] = 1U << (16 - i);
  std::fill(table, table + (1 << tablebits), uint16_t(0));

  int availNode = nchar;
  const uint32_t mask = 1U << (15 - tablebits);
  for (int ch = 0; ch < nchar; ch++) {
    const int l = bitlen[ch];
    if (l == 0) continue;
    const uint32_t nextcode = start[l] + weight[l];
    if (l <= tablebits) {
      for (uint32_t i = start[l]; i < nextcode; i++) table[i] = uint16_t(ch);
    } else {
      uint32_t k = start[l];
      uint16_t* p = &table[k >> jutbits];
      for (int i = l - tablebits; i != 0; i--) {
        if (*p == 0) {
          if (availNode >= TREE_NODES) return false;
          right[availNode] = left[availNode] = 0;
          *p = uint16_t(availNode++);
        }
        p = (k & mask) ? &right[*p] : &left[*p];
        k <<= 1;
      }
      *p = uint16_t(ch);
    }
    start[l] = nextcode;
  }
  return true;
}

// Reads a code-length or position code (block steps 3 and 5) and builds pt_table.
bool Globals::read_pt_len(int nn, int nbit, int i_special) {
  const int count = int(getbits(nbit));
  if (count == 0) {
    const unsigned c = getbits(nbit);
    if (c >= unsigned(nn)) return false;
    std::fill(pt_len, pt_len + nn, uint8_t(0));
    std::fill(std::begin(pt_table), std::end(pt_table), uint16_t(c));
    return true;
  }
  if (count > nn) return false;
  int i = 0;
  while (i < count) {
    int c = int(peekbits(3));
    if (c == 7) {
      // Lengths from 7 on: one more for every further one bit, then a zero bit.
      uint64_t mask = uint64_t(1) << (63 - 3);
      while (mask & bitbuf) {
        mask >>= 1;
        if (++c > 16) return false;
      }
    }
    fillbuf(c < 7 ? 3 : c - 3);
    pt_len[i++] = uint8_t(c);
    if (i == i_special) {
      int z = int(getbits(2));
      while (--z >= 0) pt_len[i++] = 0;
    }
  }
  while (i < nn) pt_len[i++] = 0;
  return make_table(nn, pt_len, 8, pt_table);
}

// Follows a long code's tree from table entry j (a node when limit or above) down to its symbol.
unsigned Globals::walk(unsigned j, unsigned limit, int tablebits) {
  uint64_t mask = uint64_t(1) << (63 - tablebits);
  while (j >= limit) {
    if (j >= unsigned(TREE_NODES) || mask == 0) {  // make_table's checks keep this from happening
      malformed = true;
      return 0;
    }
    j = (bitbuf & mask) ? right[j] : left[j];
    mask >>= 1;
  }
  return j;
}

// Reads the literal/length code lengths (block step 4) and builds c_table.
bool Globals::read_c_len() {
  const int count = int(getbits(CBIT));
  if (count == 0) {
    const unsigned c = getbits(CBIT);
    if (c >= unsigned(NC)) return false;
    std::fill(std::begin(c_len), std::end(c_len), uint8_t(0));
    std::fill(std::begin(c_table), std::end(c_table), uint16_t(c));
    return true;
  }
  if (count > NC) return false;
  int i = 0;
  while (i < count) {
    unsigned c = walk(pt_table[peekbits(8)], NT, 8);
    if (malformed) return false;
    fillbuf(pt_len[c]);
    if (c <= 2) {
      int run;
      if (c == 0) {
        run = 1;
      } else if (c == 1) {
        run = int(getbits(4)) + 3;
      } else {
        run = int(getbits(CBIT)) + 20;
      }
      if (run > count - i) return false;
      std::fill(c_len + i, c_len + i + run, uint8_t(0));
      i += run;
    } else {
      c_len[i++] = uint8_t(c - 2);
    }
  }
  std::fill(c_len + i, c_len + NC, uint8_t(0));
  return make_table(NC, c_len, 12, c_table);
}

// The next literal/length symbol; reads a new block's codes first when the block is used up.
// Sets malformed (and returns 0) on a fault.
unsigned Globals::decode_c() {
  if (blocksize == 0) {
    // The count is 16 bits: 0 (what a stream that has ended reads) leaves 65,535 after this item.
    blocksize = getbits(16);
    if (blocksize == 0) blocksize = 0x10000;
    if (!read_pt_len(NT, TBIT, 3) || !read_c_len() || !read_pt_len(NP, PBIT, -1)) {
      malformed = true;
      return 0;
    }
  }
  blocksize--;
  unsigned j = walk(c_table[peekbits(12)], NC, 12);
  fillbuf(c_len[j]);
  return j;
}

// The next match distance (0 = the byte just written).
unsigned Globals::decode_p() {
  unsigned j = walk(pt_table[peekbits(8)], NP, 8);
  fillbuf(pt_len[j]);
  if (j != 0) j = (1U << (j - 1)) + getbits(int(j - 1));
  return j;
}

}  // namespace

int32_t ARCOMPACTE(const void* source, void* destination, uint32_t sourceLength, int32_t /*unused*/,
                   uint32_t destinationCapacity) {
  std::unique_ptr<Globals> g(new (std::nothrow) Globals);
  if (!g) return kCoderMemoryFull;
  g->src = static_cast<const uint8_t*>(source);
  g->srcEnd = g->src + sourceLength;
  g->dst = g->dstCursor = static_cast<uint8_t*>(destination);
  g->dstEnd = g->dst + std::min<uint32_t>(destinationCapacity, INT32_MAX);
  g->bufsiz = 0;
  return g->encode();
}

int32_t ARDECOMPACTE(const void* compressed, void* destination, uint32_t uncompressedLength,
                     uint32_t compressedLength, uint32_t destinationCapacity) {
  if (uncompressedLength == 0) return 0;
  if (uncompressedLength > std::min<uint32_t>(destinationCapacity, INT32_MAX)) return kCoderNoRoom;
  std::unique_ptr<Globals> g(new (std::nothrow) Globals);
  if (!g) return kCoderMemoryFull;
  g->src = static_cast<const uint8_t*>(compressed);
  g->srcEnd = g->src + compressedLength;
  g->bitsInBuf = 0;
  g->fillbuf(0);  // fills the empty bit buffer from the stream

  // The output itself serves as the window: a distance reaching before the first byte reads zeros,
  // as from a fresh window.
  auto* out = static_cast<uint8_t*>(destination);
  const uint32_t total = uncompressedLength;
  uint32_t o = 0;
  while (o < total) {
    unsigned c = g->decode_c();
    if (g->malformed) return kCoderMalformed;
    if (c < 256) {
      out[o++] = uint8_t(c);
      continue;
    }
    uint32_t length = std::min<uint32_t>(c - (256 - THRESHOLD), total - o);
    int64_t from = int64_t(o) - int64_t(g->decode_p()) - 1;
    if (g->malformed) return kCoderMalformed;
    for (; length > 0 && from < 0; --length, ++from) out[o++] = 0;
    for (; length > 0; --length) out[o++] = out[from++];
  }
  return int32_t(total);
}
