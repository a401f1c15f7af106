#pragma once
// The inspector page as served: the compiled-in HTML with its own style and
// script inline under a fresh nonce, and the run's token for the requests
// that change something.

#include <string>
#include <string_view>

namespace zv::inspect {

// The page's sources, compiled in at build time (generated page_assets.cpp).
std::string_view pageTemplate();
std::string_view pageStyle();
std::string_view pageScript();

std::string pageDocument(std::string_view nonce, std::string_view token);
// The Content-Security-Policy that goes with a page of that nonce.
std::string pagePolicy(std::string_view nonce);

}  // namespace zv::inspect
