#pragma once
// The inspector page as served: the compiled-in HTML with its own style and
// script inline under a fresh nonce. It holds no secret: the browser keeps
// that in an HttpOnly cookie the script cannot read.

#include <string>
#include <string_view>

namespace zv::inspect {

// The page's sources, compiled in at build time (generated page_assets.cpp).
std::string_view pageTemplate();
std::string_view pageStyle();
std::string_view pageScript();
// What a request without the owner's secret gets: how to open the page.
std::string_view lockedPage();

std::string pageDocument(std::string_view nonce);
// The Content-Security-Policy that goes with a page of that nonce.
std::string pagePolicy(std::string_view nonce);

}  // namespace zv::inspect
