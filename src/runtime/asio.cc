// Asio's own compiled parts (its schedulers, error categories, the throw
// of its errors), once for the whole build: every other unit sees only
// their declarations (BOOST_ASIO_SEPARATE_COMPILATION, set for everything
// that links the runtime), instead of compiling them again.
#include <boost/asio/impl/src.hpp>
