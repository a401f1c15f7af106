#pragma once
// Whether opening a socket failed for want of a descriptor (the process's
// or the system's), so that the request may wait for one instead of failing.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace zv::http {

inline bool isOutOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::asio::error::no_descriptors || ec == boost::asio::error::no_buffer_space ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace zv::http
