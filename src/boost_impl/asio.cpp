// Asio's own code, compiled once here rather than inline in every file that
// includes an Asio header (every target of ours defines
// BOOST_ASIO_SEPARATE_COMPILATION; see cmake/TavikTargets.cmake).
#include <boost/asio/impl/src.hpp>
