/*
 * Matches string-library patterns by recursive backtracking and installs four functions built on
 * that matcher into a library table. Each of them sets up a match state once with prepare, then
 * calls restart before every attempt at a start position, because match relies on fresh capture
 * and depth counters. match walks the pattern in a loop and recurses only where it may have to
 * back out: captures and repeated or optional items. A null result means failure at this position,
 * while malformed patterns and a spent budget leave through a Lua error. Results reach the script
 * through push_captures or, in gsub, a string buffer.
 */
#include "visual/luau_patterns.hpp"

#include <lua.hpp>

#include <cctype>
#include <cstring>

#include "visual/luau_libs.hpp"

// string.find, match, gmatch and gsub with the pattern language of the
// string library, matched by our own backtracking matcher so that it can
// look at the clock: a pattern's backtracking can take time far beyond any
// budget inside one call (a star before a failing item on a long text is
// quadratic, nested ones worse), and the library's own matcher never returns
// to the instruction hook while it works.
//
// Subjects and patterns are Lua strings, which always end in a zero byte, so
// reading the byte at the end is safe, as the matcher below does.

namespace tavik::visual {

namespace {

constexpr char kEscape = '%';
// Holds the characters that send find to the matcher; a pattern without any of them can be
// searched for as plain bytes.
constexpr const char* kSpecials = "^$*+?.([%-";
constexpr int kMaxCaptures = 32;
// How deeply matching may recurse, as the string library allows.
constexpr int kMaxMatchDepth = 200;
// Both markers are negative so that they can share the length field with real lengths, which are
// zero or more. kUnfinished marks a capture whose ')' has not been reached, kPosition one made by
// "()".
constexpr std::ptrdiff_t kUnfinished = -1;
constexpr std::ptrdiff_t kPosition = -2;
// Matching steps between two looks at the clock.
constexpr unsigned kStepsPerCheck = 4096;

// Owns nothing but pointers into Lua strings, so an error may jump out of the matcher at any depth
// without leaking. The strings must stay reachable from Lua for as long as the state is used. Only
// the first `level` entries of `capture` are meaningful.
struct MatchState {
  const char* src_init;
  const char* src_end;
  const char* p_end;
  lua_State* L;
  int depth;
  int level;
  unsigned steps;
  struct {
    const char* init;
    std::ptrdiff_t len;
  } capture[kMaxCaptures];
};

// Counts across all attempts of one call, since restart leaves `steps` alone; many short failing
// attempts therefore still reach the clock.
void step(MatchState* ms) {
  if (++ms->steps % kStepsPerCheck == 0) check_budget(ms->L);
}

const char* match(MatchState* ms, const char* s, const char* p);

// Turns the digit of a back reference into a capture index: '1' becomes 0, and '0' becomes -1 and
// is refused. A capture still open is refused too, as in "(a%1)", because its length is not known
// yet.
int check_capture(MatchState* ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == kUnfinished) {
    return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
  }
  return l;
}

// Searches from the newest capture down, so a ')' closes the innermost open one. In "((a)b)" the
// first ')' closes index 1 and the second index 0. Position captures are passed over.
int capture_to_close(MatchState* ms) {
  int level = ms->level;
  for (level--; level >= 0; level--) {
    if (ms->capture[level].len == kUnfinished) return level;
  }
  return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the position just after one single-character item, which is where a repetition mark
// would stand. For a set, that is one past its ']'.
const char* class_end(MatchState* ms, const char* p) {
  char c = *p++;
  if (c == kEscape) {
    if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (ends with '%%')");
    return p + 1;
  }
  if (c == '[') {
    if (*p == '^') p++;
    // The body runs once before ']' is looked for, so a ']' directly after "[" or "[^" is a
    // member: "[]]" is a set holding just ']'. Skipping the character after '%' keeps "%]" from
    // ending the set.
    do {
      if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (missing ']')");
      if (*(p++) == kEscape && p < ms->p_end) p++;
    } while (*p != ']');
    return p + 1;
  }
  return p;
}

bool match_class(int c, int cl) {
  bool res = false;
  switch (std::tolower(cl)) {
    case 'a': res = std::isalpha(c) != 0; break;
    case 'c': res = std::iscntrl(c) != 0; break;
    case 'd': res = std::isdigit(c) != 0; break;
    case 'g': res = std::isgraph(c) != 0; break;
    case 'l': res = std::islower(c) != 0; break;
    case 'p': res = std::ispunct(c) != 0; break;
    case 's': res = std::isspace(c) != 0; break;
    case 'u': res = std::isupper(c) != 0; break;
    case 'w': res = std::isalnum(c) != 0; break;
    case 'x': res = std::isxdigit(c) != 0; break;
    case 'z': res = c == 0; break;  // older scripts' name for the zero byte
    // An escaped character that names no class stands for itself, so "%." matches just a dot.
    // Returning here also bypasses the inversion for upper-case letters.
    default: return cl == c;
  }
  // An upper-case letter inverts its class: "%D" matches whatever "%d" does not.
  return std::isupper(cl) != 0 ? !res : res;
}

// The ctype functions need values in the unsigned char range; a plain char of 0x80 or above may be
// negative.
unsigned char uchar(char c) { return static_cast<unsigned char>(c); }

// `p` is at the '[' of a set and `ec` at its ']'.
bool match_bracket_class(int c, const char* p, const char* ec) {
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    p++;
  }
  while (++p < ec) {
    if (*p == kEscape) {
      p++;
      // For a negated set `sig` is false, so finding the character in the set means no match.
      if (match_class(c, uchar(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      // A '-' counts as a range only with a character after it inside the set. In "[a-]" p + 2
      // equals ec, so 'a' and '-' are both taken literally.
      p += 2;
      if (uchar(*(p - 2)) <= c && c <= uchar(*p)) return sig;
    } else if (uchar(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

bool single_match(MatchState* ms, const char* s, const char* p, const char* ep) {
  // Keeps the terminating zero byte from matching anything, even '.' or "%z".
  if (s >= ms->src_end) return false;
  int c = uchar(*s);
  switch (*p) {
    case '.': return true;
    case kEscape: return match_class(c, uchar(*(p + 1)));
    case '[': return match_bracket_class(c, p, ep - 1);
    default: return uchar(*p) == c;
  }
}

// `p` is at the two delimiters after "%b". For "%b()" on "(a(b))c" the count runs 1, 2, 1, 0 and
// the result points at 'c'.
const char* match_balance(MatchState* ms, const char* s, const char* p) {
  if (p >= ms->p_end - 1) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
  if (s >= ms->src_end || *s != *p) return nullptr;
  char b = *p;
  char e = *(p + 1);
  int cont = 1;
  while (++s < ms->src_end) {
    step(ms);
    // The closing delimiter is tested first, so when both are the same character the next
    // occurrence ends the match.
    if (*s == e) {
      if (--cont == 0) return s + 1;
    } else if (*s == b) {
      cont++;
    }
  }
  return nullptr;
}

// Takes as many repetitions as it can, then gives them back one by one until the rest of the
// pattern fits. For "a*ab" on "aaab" i reaches 3, the rest "ab" fails there, and it succeeds with
// i at 2. Each try returns before the next starts, so a long run does not add depth.
const char* max_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  std::ptrdiff_t i = 0;
  while (single_match(ms, s + i, p, ep)) {
    step(ms);
    i++;
  }
  while (i >= 0) {
    if (const char* res = match(ms, s + i, ep + 1)) return res;
    i--;
  }
  return nullptr;
}

// Tries the rest of the pattern first and takes one more character only after that fails. Its loop
// needs no step call because each round enters match, which counts one.
const char* min_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    if (const char* res = match(ms, s, ep + 1)) return res;
    if (!single_match(ms, s, p, ep)) return nullptr;
    s++;
  }
}

// Opens the capture and matches the remaining pattern inside this call, so that a failure can drop
// the capture again before another alternative is tried.
const char* start_capture(MatchState* ms, const char* s, const char* p, std::ptrdiff_t what) {
  int level = ms->level;
  if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = level + 1;
  const char* res = match(ms, s, p);
  if (res == nullptr) ms->level--;
  return res;
}

const char* end_capture(MatchState* ms, const char* s, const char* p) {
  int l = capture_to_close(ms);
  ms->capture[l].len = s - ms->capture[l].init;
  const char* res = match(ms, s, p);
  // Reopens the capture on failure, since a caller that backtracks may reach the same ')' again
  // with a different end.
  if (res == nullptr) ms->capture[l].len = kUnfinished;
  return res;
}

const char* match_capture(MatchState* ms, const char* s, int l) {
  l = check_capture(ms, l);
  // A position capture's -2 becomes a huge unsigned length here, so the size test fails and a back
  // reference to it does not match.
  auto len = static_cast<std::size_t>(ms->capture[l].len);
  if (static_cast<std::size_t>(ms->src_end - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0) {
    return s + len;
  }
  return nullptr;
}

// The end of the match of `p` at `s`, or null.
const char* match(MatchState* ms, const char* s, const char* p) {
  // With 200 levels allowed, the 201st nested call raises. The matching increment at the end is
  // skipped when an error jumps out, which is harmless because restart resets the depth.
  if (ms->depth-- == 0) luaL_error(ms->L, "pattern too complex");
  step(ms);
  // Items that need no backtracking advance `s` and `p` and continue in this same call, so a long
  // literal pattern uses no extra depth. Leaving the switch without continue means `s` already
  // holds the final answer.
  while (p != ms->p_end) {
    step(ms);
    bool plain = false;
    switch (*p) {
      case '(':
        if (*(p + 1) == ')') {
          s = start_capture(ms, s, p + 2, kPosition);
        } else {
          s = start_capture(ms, s, p + 1, kUnfinished);
        }
        break;
      case ')':
        s = end_capture(ms, s, p + 1);
        break;
      case '$':
        // '$' is an anchor only as the last pattern character; elsewhere it is an ordinary one.
        if (p + 1 != ms->p_end) {
          plain = true;
          break;
        }
        s = s == ms->src_end ? s : nullptr;
        break;
      case kEscape:
        switch (*(p + 1)) {
          case 'b':
            s = match_balance(ms, s, p + 2);
            if (s != nullptr) {
              // Skips '%', 'b' and the two delimiters.
              p += 4;
              continue;
            }
            break;
          case 'f': {
            p += 2;
            if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
            const char* ep = class_end(ms, p);
            // A frontier matches between characters and consumes none. The start of the subject
            // counts as preceded by a zero byte and its end as followed by one, so "%f[%w]" can
            // match before a word that opens the text.
            int previous = s == ms->src_init ? 0 : uchar(*(s - 1));
            if (!match_bracket_class(previous, p, ep - 1) && match_bracket_class(uchar(*s), p, ep - 1)) {
              p = ep;
              continue;
            }
            s = nullptr;
            break;
          }
          case '0': case '1': case '2': case '3': case '4':
          case '5': case '6': case '7': case '8': case '9':
            s = match_capture(ms, s, uchar(*(p + 1)));
            if (s != nullptr) {
              p += 2;
              continue;
            }
            break;
          default:
            plain = true;
            break;
        }
        break;
      default:
        plain = true;
        break;
    }
    if (plain) {
      const char* ep = class_end(ms, p);
      if (!single_match(ms, s, p, ep)) {
        // These three marks accept zero repetitions, so the item is skipped and matching goes on
        // after the mark; '+' falls through to failure.
        if (*ep == '*' || *ep == '?' || *ep == '-') {
          p = ep + 1;
          continue;
        }
        s = nullptr;
      } else {
        switch (*ep) {
          case '?': {
            if (const char* res = match(ms, s + 1, ep + 1)) {
              s = res;
            } else {
              p = ep + 1;
              continue;
            }
            break;
          }
          case '+':
            // The first repetition has just been matched, so expansion starts one character later
            // and may add none.
            s = max_expand(ms, s + 1, p, ep);
            break;
          case '*':
            s = max_expand(ms, s, p, ep);
            break;
          case '-':
            s = min_expand(ms, s, p, ep);
            break;
          default:
            s++;
            p = ep;
            continue;
        }
      }
    }
    break;
  }
  ms->depth++;
  return s;
}

// Leaves `level` and `depth` unset; restart must run before match.
void prepare(MatchState* ms, lua_State* L, const char* s, std::size_t ls, const char* p, std::size_t lp) {
  ms->L = L;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->p_end = p + lp;
  ms->steps = 0;
}

void restart(MatchState* ms) {
  ms->level = 0;
  ms->depth = kMaxMatchDepth;
}

// Pushes capture `i` (the whole match `s`..`e` when there are none).
void push_capture(MatchState* ms, int i, const char* s, const char* e) {
  if (i >= ms->level) {
    // Index 0 without captures means the whole match, so "%1" works in a replacement for a pattern
    // that has none, while "%2" raises.
    if (i != 0) luaL_error(ms->L, "invalid capture index %%%d", i + 1);
    lua_pushlstring(ms->L, s, static_cast<std::size_t>(e - s));
    return;
  }
  std::ptrdiff_t len = ms->capture[i].len;
  if (len == kUnfinished) luaL_error(ms->L, "unfinished capture");
  if (len == kPosition) {
    // Position captures are given to the script as 1-based integers.
    lua_pushinteger(ms->L, (ms->capture[i].init - ms->src_init) + 1);
  } else {
    lua_pushlstring(ms->L, ms->capture[i].init, static_cast<std::size_t>(len));
  }
}

int push_captures(MatchState* ms, const char* s, const char* e) {
  // With no captures the whole match is pushed as the one result, unless `s` is null, which is how
  // find asks for explicit captures only.
  int levels = (ms->level == 0 && s != nullptr) ? 1 : ms->level;
  luaL_checkstack(ms->L, levels, "too many captures");
  for (int i = 0; i < levels; i++) push_capture(ms, i, s, e);
  return levels;
}

// A start position as the string library reads it: negative counts from
// the end, and anything before the start is the start.
std::size_t start_at(lua_Integer pos, std::size_t len) {
  if (pos > 0) return static_cast<std::size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(len)) return 1;
  // The unsigned sum wraps back into range: -2 in a text of 5 gives 4, the second character from
  // the end.
  return len + static_cast<std::size_t>(pos) + 1;
}

bool no_specials(const char* p, std::size_t l) {
  for (std::size_t i = 0; i < l; ++i) {
    // strchr also finds the list's own terminator, so a zero byte in the pattern has to be ruled
    // out separately.
    if (std::strchr(kSpecials, p[i]) != nullptr && p[i] != '\0') return false;
  }
  return true;
}

int find_aux(lua_State* L, bool find) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  std::size_t init = start_at(luaL_optinteger(L, 3, 1), ls) - 1;
  // A start one past the last character is still valid, because an empty match can succeed there.
  if (init > ls) {
    lua_pushnil(L);
    return 1;
  }
  if (find && (lua_toboolean(L, 4) || no_specials(p, lp))) {
    const void* at = lp == 0 ? s + init : memmem(s + init, ls - init, p, lp);
    if (at != nullptr) {
      auto start = static_cast<const char*>(at) - s;
      lua_pushinteger(L, start + 1);
      // The end is inclusive and 1-based: "ll" in "hello" has start 2, giving 3 and 4.
      lua_pushinteger(L, static_cast<lua_Integer>(start + static_cast<std::ptrdiff_t>(lp)));
      return 2;
    }
    lua_pushnil(L);
    return 1;
  }
  MatchState ms;
  const char* s1 = s + init;
  bool anchor = *p == '^';
  if (anchor) {
    // Moving `p` and shortening `lp` together leaves the pattern's end where it was.
    p++;
    lp--;
  }
  prepare(&ms, L, s, ls, p, lp);
  do {
    restart(&ms);
    if (const char* e = match(&ms, s1, p)) {
      if (find) {
        lua_pushinteger(L, (s1 - s) + 1);
        // The offset just past the match equals its inclusive 1-based end. An empty match at the
        // start gives 1 and 0.
        lua_pushinteger(L, e - s);
        return push_captures(&ms, nullptr, nullptr) + 2;
      }
      return push_captures(&ms, s1, e);
    }
  } while (s1++ < ms.src_end && !anchor);
  lua_pushnil(L);
  return 1;
}

int l_find(lua_State* L) { return find_aux(L, true); }
int l_match(lua_State* L) { return find_aux(L, false); }

struct GmatchState {
  const char* src;
  const char* p;
  const char* lastmatch;
  MatchState ms;
};

// Keeps its place in the userdata between calls, and returning no values ends the script's loop.
int gmatch_step(lua_State* L) {
  auto* gm = static_cast<GmatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  // The texts are kept alive by the closure; the state's reader is this call.
  gm->ms.L = L;
  for (const char* src = gm->src; src <= gm->ms.src_end; src++) {
    restart(&gm->ms);
    const char* e = match(&gm->ms, src, gm->p);
    // Refuses an empty match that ends where the previous match ended; without this the iterator
    // would return the same spot forever.
    if (e != nullptr && e != gm->lastmatch) {
      gm->src = gm->lastmatch = e;
      return push_captures(&gm->ms, src, e);
    }
  }
  return 0;
}

int l_gmatch(lua_State* L) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  std::size_t init = start_at(luaL_optinteger(L, 3, 1), ls) - 1;
  // Fixes the stack so that subject, pattern and state become upvalues 1, 2 and 3; gmatch_step
  // expects the state in the third. A leading '^' is not stripped in this function, so match
  // treats it as an ordinary character.
  lua_settop(L, 2);
  auto* gm = static_cast<GmatchState*>(lua_newuserdatauv(L, sizeof(GmatchState), 0));
  // Places the start beyond src_end, so the first step finds nothing and the loop ends at once.
  if (init > ls) init = ls + 1;
  prepare(&gm->ms, L, s, ls, p, lp);
  gm->src = s + init;
  gm->p = p;
  gm->lastmatch = nullptr;
  lua_pushcclosure(L, gmatch_step, 3);
  return 1;
}

// Copies the text between escapes in whole runs and expands "%%", "%0" and "%1" to "%9". A lone
// '%' at the end meets the terminating zero byte and raises.
void add_text_replacement(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = ms->L;
  std::size_t l = 0;
  // A number given as replacement is converted in place on the stack, which keeps the returned
  // text alive during the loop.
  const char* news = lua_tolstring(L, 3, &l);
  const char* end = news + l;
  const char* p = nullptr;
  while ((p = static_cast<const char*>(std::memchr(news, kEscape, static_cast<std::size_t>(end - news)))) !=
         nullptr) {
    luaL_addlstring(b, news, static_cast<std::size_t>(p - news));
    p++;
    if (*p == kEscape) {
      luaL_addchar(b, *p);
    } else if (*p == '0') {
      luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    } else if (std::isdigit(uchar(*p))) {
      push_capture(ms, *p - '1', s, e);
      luaL_tolstring(L, -1, nullptr);
      // luaL_addvalue takes the value on top of the stack, so the raw capture beneath its text
      // must go first. The conversion is what lets a position capture be inserted as digits.
      lua_remove(L, -2);
      luaL_addvalue(b);
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", kEscape);
    }
    news = p + 1;
  }
  luaL_addlstring(b, news, static_cast<std::size_t>(end - news));
}

// Adds the replacement of the match `s`..`e` (the match itself when the
// function or table gives nil or false).
void add_value(MatchState* ms, luaL_Buffer* b, const char* s, const char* e, int tr) {
  lua_State* L = ms->L;
  switch (tr) {
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      int n = push_captures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      // A table is looked up by the first capture, or by the whole match if the pattern has none.
      push_capture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    default:
      add_text_replacement(ms, b, s, e);
      return;
  }
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    return;
  }
  // Numbers pass this test as well and are added as text.
  if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    return;
  }
  luaL_addvalue(b);
}

// Alternates between replacing a match and copying one unmatched character. With "b*" replaced by
// "-" in "abc" it yields "-a-c-" and a count of 3: the empty match right after "b" is refused
// because it ends where the last one did.
int l_gsub(lua_State* L) {
  std::size_t srcl = 0;
  std::size_t lp = 0;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* lastmatch = nullptr;
  int tr = lua_type(L, 3);
  // The default limit cannot cut the work short, since a text of n characters has at most n + 1
  // accepted matches.
  lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  bool anchor = *p == '^';
  lua_Integer n = 0;
  bool changed = false;
  luaL_argexpected(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                   "string/function/table");
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (anchor) {
    p++;
    lp--;
  }
  MatchState ms;
  prepare(&ms, L, src, srcl, p, lp);
  while (n < max_s) {
    restart(&ms);
    const char* e = match(&ms, src, p);
    if (e != nullptr && e != lastmatch) {
      n++;
      add_value(&ms, &b, src, e, tr);
      src = lastmatch = e;
      changed = true;
    } else if (src < ms.src_end) {
      // Copying counts as work too, besides the steps taken inside match.
      step(&ms);
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  if (!changed) {
    // Without a replacement the original string is returned and the buffer is dropped.
    lua_pushvalue(L, 1);
  } else {
    // Adds the part not yet scanned, left over when the limit or an anchor ended the loop early.
    luaL_addlstring(&b, src, static_cast<std::size_t>(ms.src_end - src));
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

// Expects the library table on top of the stack and leaves it there; fields of the same names are
// overwritten.
void set_pattern_functions(lua_State* L) {
  const luaL_Reg functions[] = {
      {"find", l_find}, {"match", l_match}, {"gmatch", l_gmatch}, {"gsub", l_gsub}, {nullptr, nullptr}};
  for (const luaL_Reg* f = functions; f->name != nullptr; ++f) {
    lua_pushcfunction(L, f->func);
    lua_setfield(L, -2, f->name);
  }
}

}  // namespace tavik::visual
