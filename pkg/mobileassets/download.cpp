// Serving the embedded companion package.
#include "pkg/mobileassets/download.h"

#include <utility>

#include "zarvo/base/text.h"

namespace quillnest::mobileassets {

namespace gw = wendrel::gateway;

bool IsAPK(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4);
}

gw::HttpHandler DownloadHandler(std::function<std::string_view()> package, std::string version) {
  return [package = std::move(package), version = std::move(version)](gw::HttpRequest&, gw::Responder respond) {
    // An unset function counts as an empty package, so it ends in the 404 below instead of
    // throwing std::bad_function_call.
    const std::string_view bytes = package ? package() : std::string_view();
    gw::HttpResponse out;
    if (!IsAPK(bytes)) {
      out.status = 404;
      out.headers.Set("Content-Type", "text/plain; charset=utf-8");
      out.body = "404 page not found\n";
      return respond(std::move(out));
    }
    out.headers.Set("Content-Type", "application/vnd.android.package-archive");
    // Quote adds the outer quotes and escapes those inside, so a version that holds a quote cannot
    // end the file name early.
    out.headers.Set("Content-Disposition",
                    "attachment; filename=" + zarvo::base::Quote("quillnest-v" + version + ".apk"));
    out.headers.Set("Content-Length", std::to_string(bytes.size()));
    // The view is copied, so the response owns its body whatever becomes of the package's bytes.
    out.body = std::string(bytes);
    respond(std::move(out));
  };
}

}  // namespace quillnest::mobileassets
