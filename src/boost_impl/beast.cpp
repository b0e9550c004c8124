// Beast's own code (HTTP parser and field table, WebSocket framing, SHA-1,
// zlib), compiled once here rather than inline in every file that includes a
// Beast header (every target of ours defines BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
