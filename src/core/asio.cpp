// Asio is used in separate-compilation mode (ASIO_SEPARATE_COMPILATION, set for the whole
// tree): its non-template code is compiled here, once, instead of in every file that uses it.
#include <asio/impl/src.hpp>
