// Loading the window engine on first need, and the functions the program
// calls it through.
#include "pkg/desktop/engine/engine.h"

#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace quillnest::desktop::engine {
namespace {

// Set once, under the once flag, before Load() returns success; read by
// the functions below on whichever thread makes the first call.
std::atomic<void*> g_engine{nullptr};
std::once_flag g_once;
std::string g_error;  // the first load's failure; written once, under the once flag

}  // namespace

zarvo::base::Status Load() {
  std::call_once(g_once, [] {
    // Kept for the life of the process: windows may open and close again.
    void* engine = ::dlopen(std::string(kLibrary).c_str(), RTLD_NOW | RTLD_GLOBAL);
    g_engine.store(engine, std::memory_order_release);
    if (engine == nullptr) {
      const char* why = ::dlerror();
      g_error = fmt::format(kFmtLoadFailed, why != nullptr ? why : kLibrary);
    }
  });
  if (g_engine.load(std::memory_order_acquire) == nullptr) return zarvo::base::Fail(zarvo::base::Error(g_error));
  return {};
}

namespace {

// The engine's function `name`, of type Fn. The engine's other libraries
// (JavaScriptCore) are found through it, as its dependencies.
template <class Fn>
Fn Resolve(const char* name) {
  void* const engine = g_engine.load(std::memory_order_acquire);
  void* fn = engine != nullptr ? ::dlsym(engine, name) : nullptr;
  if (fn == nullptr) {
    std::fprintf(stderr, "quillnest: the window engine's %s is not available (%s)\n", name,
                 engine != nullptr ? "missing from the library" : "the engine is not loaded");
    std::abort();
  }
  return reinterpret_cast<Fn>(fn);
}

}  // namespace
}  // namespace quillnest::desktop::engine

using quillnest::desktop::engine::Resolve;

// The engine's own function of the name being defined, found on the first
// call and kept as `call`.
#define QN_ENGINE_FUNCTION(name) static const auto call = Resolve<decltype(&name)>(#name)

extern "C" {

gboolean jsc_value_is_string(JSCValue* value) {
  QN_ENGINE_FUNCTION(jsc_value_is_string);
  return call(value);
}

char* jsc_value_to_string(JSCValue* value) {
  QN_ENGINE_FUNCTION(jsc_value_to_string);
  return call(value);
}

void webkit_cookie_manager_add_cookie(WebKitCookieManager* cookie_manager, SoupCookie* cookie,
                                      GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  QN_ENGINE_FUNCTION(webkit_cookie_manager_add_cookie);
  call(cookie_manager, cookie, cancellable, callback, user_data);
}

gboolean webkit_cookie_manager_add_cookie_finish(WebKitCookieManager* cookie_manager, GAsyncResult* result,
                                                 GError** error) {
  QN_ENGINE_FUNCTION(webkit_cookie_manager_add_cookie_finish);
  return call(cookie_manager, result, error);
}

void webkit_cookie_manager_get_all_cookies(WebKitCookieManager* cookie_manager, GCancellable* cancellable,
                                           GAsyncReadyCallback callback, gpointer user_data) {
  QN_ENGINE_FUNCTION(webkit_cookie_manager_get_all_cookies);
  call(cookie_manager, cancellable, callback, user_data);
}

GList* webkit_cookie_manager_get_all_cookies_finish(WebKitCookieManager* cookie_manager, GAsyncResult* result,
                                                    GError** error) {
  QN_ENGINE_FUNCTION(webkit_cookie_manager_get_all_cookies_finish);
  return call(cookie_manager, result, error);
}

GType webkit_cookie_manager_get_type(void) {
  QN_ENGINE_FUNCTION(webkit_cookie_manager_get_type);
  return call();
}

void webkit_cookie_manager_set_persistent_storage(WebKitCookieManager* cookie_manager, const gchar* filename,
                                                  WebKitCookiePersistentStorage storage) {
  QN_ENGINE_FUNCTION(webkit_cookie_manager_set_persistent_storage);
  call(cookie_manager, filename, storage);
}

JSCValue* webkit_javascript_result_get_js_value(WebKitJavascriptResult* js_result) {
  QN_ENGINE_FUNCTION(webkit_javascript_result_get_js_value);
  return call(js_result);
}

WebKitURIRequest* webkit_navigation_action_get_request(WebKitNavigationAction* navigation) {
  QN_ENGINE_FUNCTION(webkit_navigation_action_get_request);
  return call(navigation);
}

GQuark webkit_network_error_quark(void) {
  QN_ENGINE_FUNCTION(webkit_network_error_quark);
  return call();
}

void webkit_network_proxy_settings_free(WebKitNetworkProxySettings* proxy_settings) {
  QN_ENGINE_FUNCTION(webkit_network_proxy_settings_free);
  call(proxy_settings);
}

WebKitNetworkProxySettings* webkit_network_proxy_settings_new(const gchar* default_proxy_uri,
                                                              const gchar* const* ignore_hosts) {
  QN_ENGINE_FUNCTION(webkit_network_proxy_settings_new);
  return call(default_proxy_uri, ignore_hosts);
}

const gchar* webkit_uri_request_get_uri(WebKitURIRequest* request) {
  QN_ENGINE_FUNCTION(webkit_uri_request_get_uri);
  return call(request);
}

void webkit_user_content_manager_add_script(WebKitUserContentManager* manager, WebKitUserScript* script) {
  QN_ENGINE_FUNCTION(webkit_user_content_manager_add_script);
  call(manager, script);
}

WebKitUserContentManager* webkit_user_content_manager_new(void) {
  QN_ENGINE_FUNCTION(webkit_user_content_manager_new);
  return call();
}

gboolean webkit_user_content_manager_register_script_message_handler_in_world(WebKitUserContentManager* manager,
                                                                              const gchar* name,
                                                                              const gchar* world_name) {
  QN_ENGINE_FUNCTION(webkit_user_content_manager_register_script_message_handler_in_world);
  return call(manager, name, world_name);
}

WebKitUserScript* webkit_user_script_new(const gchar* source, WebKitUserContentInjectedFrames injected_frames,
                                         WebKitUserScriptInjectionTime injection_time, const gchar* const* allow_list,
                                         const gchar* const* block_list) {
  QN_ENGINE_FUNCTION(webkit_user_script_new);
  return call(source, injected_frames, injection_time, allow_list, block_list);
}

WebKitUserScript* webkit_user_script_new_for_world(const gchar* source, WebKitUserContentInjectedFrames injected_frames,
                                                   WebKitUserScriptInjectionTime injection_time,
                                                   const gchar* world_name, const gchar* const* allow_list,
                                                   const gchar* const* block_list) {
  QN_ENGINE_FUNCTION(webkit_user_script_new_for_world);
  return call(source, injected_frames, injection_time, world_name, allow_list, block_list);
}

void webkit_user_script_unref(WebKitUserScript* user_script) {
  QN_ENGINE_FUNCTION(webkit_user_script_unref);
  call(user_script);
}

WebKitWebContext* webkit_web_context_new_with_website_data_manager(WebKitWebsiteDataManager* manager) {
  QN_ENGINE_FUNCTION(webkit_web_context_new_with_website_data_manager);
  return call(manager);
}

void webkit_web_view_call_async_javascript_function(WebKitWebView* web_view, const char* body, gssize length,
                                                    GVariant* arguments, const char* world_name, const char* source_uri,
                                                    GCancellable* cancellable, GAsyncReadyCallback callback,
                                                    gpointer user_data) {
  QN_ENGINE_FUNCTION(webkit_web_view_call_async_javascript_function);
  call(web_view, body, length, arguments, world_name, source_uri, cancellable, callback, user_data);
}

JSCValue* webkit_web_view_call_async_javascript_function_finish(WebKitWebView* web_view, GAsyncResult* result,
                                                                GError** error) {
  QN_ENGINE_FUNCTION(webkit_web_view_call_async_javascript_function_finish);
  return call(web_view, result, error);
}

gboolean webkit_web_view_can_go_back(WebKitWebView* web_view) {
  QN_ENGINE_FUNCTION(webkit_web_view_can_go_back);
  return call(web_view);
}

gboolean webkit_web_view_can_go_forward(WebKitWebView* web_view) {
  QN_ENGINE_FUNCTION(webkit_web_view_can_go_forward);
  return call(web_view);
}

void webkit_web_view_evaluate_javascript(WebKitWebView* web_view, const char* script, gssize length,
                                         const char* world_name, const char* source_uri, GCancellable* cancellable,
                                         GAsyncReadyCallback callback, gpointer user_data) {
  QN_ENGINE_FUNCTION(webkit_web_view_evaluate_javascript);
  call(web_view, script, length, world_name, source_uri, cancellable, callback, user_data);
}

WebKitBackForwardList* webkit_web_view_get_back_forward_list(WebKitWebView* web_view) {
  QN_ENGINE_FUNCTION(webkit_web_view_get_back_forward_list);
  return call(web_view);
}

const gchar* webkit_web_view_get_title(WebKitWebView* web_view) {
  QN_ENGINE_FUNCTION(webkit_web_view_get_title);
  return call(web_view);
}

GType webkit_web_view_get_type(void) {
  QN_ENGINE_FUNCTION(webkit_web_view_get_type);
  return call();
}

const gchar* webkit_web_view_get_uri(WebKitWebView* web_view) {
  QN_ENGINE_FUNCTION(webkit_web_view_get_uri);
  return call(web_view);
}

void webkit_web_view_go_back(WebKitWebView* web_view) {
  QN_ENGINE_FUNCTION(webkit_web_view_go_back);
  call(web_view);
}

void webkit_web_view_go_forward(WebKitWebView* web_view) {
  QN_ENGINE_FUNCTION(webkit_web_view_go_forward);
  call(web_view);
}

void webkit_web_view_load_html(WebKitWebView* web_view, const gchar* content, const gchar* base_uri) {
  QN_ENGINE_FUNCTION(webkit_web_view_load_html);
  call(web_view, content, base_uri);
}

void webkit_web_view_load_uri(WebKitWebView* web_view, const gchar* uri) {
  QN_ENGINE_FUNCTION(webkit_web_view_load_uri);
  call(web_view, uri);
}

void webkit_web_view_reload(WebKitWebView* web_view) {
  QN_ENGINE_FUNCTION(webkit_web_view_reload);
  call(web_view);
}

void webkit_web_view_set_background_color(WebKitWebView* web_view, const GdkRGBA* rgba) {
  QN_ENGINE_FUNCTION(webkit_web_view_set_background_color);
  call(web_view, rgba);
}

WebKitCookieManager* webkit_website_data_manager_get_cookie_manager(WebKitWebsiteDataManager* manager) {
  QN_ENGINE_FUNCTION(webkit_website_data_manager_get_cookie_manager);
  return call(manager);
}

GType webkit_website_data_manager_get_type(void) {
  QN_ENGINE_FUNCTION(webkit_website_data_manager_get_type);
  return call();
}

void webkit_website_data_manager_set_network_proxy_settings(WebKitWebsiteDataManager* manager,
                                                            WebKitNetworkProxyMode proxy_mode,
                                                            WebKitNetworkProxySettings* proxy_settings) {
  QN_ENGINE_FUNCTION(webkit_website_data_manager_set_network_proxy_settings);
  call(manager, proxy_mode, proxy_settings);
}

// Variadic: a GObject constructor with properties, built the way the engine
// builds it.
WebKitWebsiteDataManager* webkit_website_data_manager_new(const gchar* first_option_name, ...) {
  va_list args;
  va_start(args, first_option_name);
  GObject* manager = g_object_new_valist(webkit_website_data_manager_get_type(), first_option_name, args);
  va_end(args);
  return reinterpret_cast<WebKitWebsiteDataManager*>(manager);
}

}  // extern "C"

#undef QN_ENGINE_FUNCTION
