/*
 * Maps each Method to its name on the wire; the null-ended literals let transfer.cpp pass data()
 * to libcurl.
 */
#include "platform/http/request.hpp"

namespace pelko::http {

std::string_view to_string(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

}  // namespace pelko::http
