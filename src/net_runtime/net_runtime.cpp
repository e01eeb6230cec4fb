// The one translation unit that holds the compiled implementation of Asio,
// Asio's TLS layer and Beast; every other unit sees declarations only.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
