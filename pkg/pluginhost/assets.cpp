// Serving plug-in panel bundles with the bridge bootstrap injected.
#include "pkg/pluginhost/assets.h"

#include <memory>
#include <vector>

#include "pkg/util/mime_sniff.h"

namespace quillnest::pluginhost {

namespace gw = wendrel::gateway;

namespace {

// The panel's side of the handshake with the host page. Kept as one
// immediately invoked function so that it leaks nothing but the names it
// means to publish on window.
constexpr std::string_view kBootstrap = R"QN(<script>(function(){
var w=window,d=document,booted=false,resolveBase,baseSet=false;
w.__quillnestAppBaseReady=new Promise(function(r){resolveBase=r;});
w.__quillnestResolveAppBase=function(v){if(baseSet)return;baseSet=true;resolveBase(v==null?"":String(v));};
setTimeout(function(){w.__quillnestResolveAppBase("");},3000);
function root(){return d.documentElement;}
function channels(m){var c=w.__quillnestEventChannels;if(c&&typeof c.forEach==="function"){c.forEach(function(e){try{if(e&&typeof e[m]==="function")e[m]();}catch(_){}});}}
w.addEventListener("message",function(ev){
if(ev.source!==w.parent)return;var m=ev.data||{};
switch(m.type){
case "quillnest:bootstrap":
booted=true;
w.__quillnestBridgeContext={pluginID:m.pluginID,viewID:m.viewID,parentOrigin:ev.origin,appBase:m.appBase};
if(m.appBase)w.__quillnestAppBase=m.appBase;
if(m.themeMode)root().setAttribute("data-theme",m.themeMode);
if(m.locale)root().setAttribute("lang",m.locale);
if(m.voiceNative===true)w.__quillnestVoiceNative=true;
w.__quillnestResolveAppBase(m.appBase);
if(m.bridgeUrl&&!d.querySelector("script[data-quillnest-bridge]")){var s=d.createElement("script");s.async=true;s.setAttribute("data-quillnest-bridge","1");s.src=m.bridgeUrl;(d.head||root()).appendChild(s);}
break;
case "quillnest:theme-update":root().setAttribute("data-theme",m.themeMode);break;
case "quillnest:locale-update":root().setAttribute("lang",m.locale);break;
case "quillnest:event-suspend":channels("suspend");break;
case "quillnest:event-resume":channels("resume");break;
case "quillnest:dom-snapshot-request":var c=w.__quillnestBridgeContext;if(c&&c.parentOrigin===ev.origin){w.parent.postMessage({type:"quillnest:dom-snapshot",snapshot:root().outerHTML},c.parentOrigin);}break;}
});
["debug","info","warn","error","log"].forEach(function(k){var orig=console[k];if(typeof orig!=="function")return;
console[k]=function(){try{var c=w.__quillnestBridgeContext;if(c&&c.parentOrigin){var msg=Array.prototype.slice.call(arguments).map(function(a){try{return typeof a==="string"?a:JSON.stringify(a);}catch(_){return String(a);}}).join(" ");
w.parent.postMessage({type:"quillnest:console",level:k==="log"?"info":k,message:msg},c.parentOrigin);}}catch(_){}return orig.apply(console,arguments);};});
var started=Date.now();
(function ask(){if(booted||Date.now()-started>15000)return;try{w.parent.postMessage({type:"quillnest:ready-for-bootstrap"},"*");}catch(_){}setTimeout(ask,400);})();
d.addEventListener("pointerdown",function(e){
if(e.pointerType!=="mouse"&&e.pointerType!=="pen")return;var t=e.target;
if(!t||typeof t.setPointerCapture!=="function"||(t.closest&&t.closest("input,textarea,select,[contenteditable],iframe")))return;
try{t.setPointerCapture(e.pointerId);}catch(_){}},true);
var kinds=["Files","text/plain","application/x-quillnest-file-local","application/x-quillnest-file-remote"];
function counts(e){var dt=e.dataTransfer;if(!dt)return false;var ts=Array.prototype.slice.call(dt.types||[]);
if(!kinds.some(function(k){return ts.indexOf(k)>=0;}))return false;
return !(e.target&&e.target.closest&&e.target.closest("[data-file-drop-target]"));}
d.addEventListener("dragover",function(e){if(!counts(e))return;e.preventDefault();e.dataTransfer.dropEffect="copy";});
function readAll(reader){return new Promise(function(ok,bad){var all=[];(function more(){reader.readEntries(function(b){if(!b.length)return ok(all);all=all.concat(Array.prototype.slice.call(b));more();},bad);})();});}
function fileOf(entry){return new Promise(function(ok,bad){entry.file(ok,bad);});}
function expand(entry,rel,out){
if(entry.isDirectory){out.push({name:entry.name,relPath:rel,isDir:true,size:0});
return readAll(entry.createReader()).then(function(kids){return kids.reduce(function(p,k){return p.then(function(){return expand(k,rel+"/"+k.name,out);});},Promise.resolve());});}
return fileOf(entry).then(function(f){out.push({name:entry.name,relPath:rel,isDir:false,size:f.size,file:f});});}
function post(url,body,type){return fetch(url,{method:"POST",credentials:"same-origin",headers:{"Content-Type":type},body:body}).then(function(r){if(!r.ok)throw new Error("HTTP "+r.status);return r;});}
function upload(entries){
var id="";for(var i=0;i<16;i++)id+=Math.floor(Math.random()*16).toString(16);
return w.__quillnestAppBaseReady.then(function(base){var u=base+"/__sdk/file-drop/"+id;
return post(u+"/begin",JSON.stringify({entries:entries.map(function(e){return {name:e.name,relPath:e.relPath,isDir:e.isDir,size:e.size};})}),"application/json")
.then(function(r){return r.json();}).then(function(j){if(!j||j.accepted!==true)return;
return entries.reduce(function(p,e,i){return e.isDir?p:p.then(function(){return post(u+"/"+i,e.file,"application/octet-stream");});},Promise.resolve())
.then(function(){return post(u+"/end","","application/json");});});
}).catch(function(err){console.warn("[quillnest] file drop delivery failed:",err);});}
d.addEventListener("drop",function(e){
if(!counts(e))return;e.preventDefault();var dt=e.dataTransfer,ts=Array.prototype.slice.call(dt.types||[]);
if(ts.indexOf("Files")>=0){var items=Array.prototype.slice.call(dt.items||[]),out=[],work;
var entries=items.map(function(it){return it.webkitGetAsEntry?it.webkitGetAsEntry():null;});
if(entries.length&&entries.every(function(x){return x;})){work=entries.reduce(function(p,en){return p.then(function(){return expand(en,en.fullPath.replace(/^\/+/,""),out);});},Promise.resolve());}
else{Array.prototype.slice.call(dt.files||[]).forEach(function(f){out.push({name:f.name,relPath:f.name,isDir:false,size:f.size,file:f});});work=Promise.resolve();}
work.then(function(){var ev=new CustomEvent("quillnest:file-drop",{cancelable:true,detail:{entries:out}});
if(w.dispatchEvent(ev))upload(out);},function(err){console.warn("[quillnest] file drop expansion failed:",err);});return;}
var text=dt.getData("text/plain")||"";if(text.indexOf("x-quillnest-dnd:")!==0)return;var parsed;
try{parsed=JSON.parse(text.slice(16));}catch(_){return;}
var list=(Array.isArray(parsed)?parsed:[parsed]).filter(function(x){return x&&x.path;}).map(function(x){return {name:x.name||x.path,isDir:!!x.isDir,path:x.path,projectId:x.projectId||"",sessionId:x.sessionId||"",origin:x.origin||"local"};});
if(!list.length)return;var hev=new CustomEvent("quillnest:file-drop",{cancelable:true,detail:{origin:"host-browser",entries:list}});
if(!w.dispatchEvent(hev))return;
w.__quillnestAppBaseReady.then(function(base){return post(base+"/__sdk/file-drop/host",JSON.stringify({entries:list}),"application/json");})
.catch(function(err){console.warn("[quillnest] host file drop delivery failed:",err);});});
})();</script>)QN";

// Changes ASCII letters alone, whatever the locale, and maps one byte to one byte. UTF-8 text
// passes through untouched, and offsets found in a lowered copy stay valid in the original.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first position of `marker` in `page` (lower-cased) outside comments
// and script elements; npos when none comes before an unclosed one.
std::size_t RealCloseIndex(std::string_view page, std::string_view marker) {
  // Looks closely at "<" alone and jumps over whole comments and scripts, so a "</head>" inside a
  // script's string or a comment is not taken for the real tag. Comparisons are exact, so both the
  // page and the marker must already be in lower case.
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page[i] != '<') continue;
    if (page.substr(i).starts_with("<!--")) {
      const std::size_t end = page.find("-->", i + 4);
      // An unclosed comment takes in the rest of the page, so no real closing tag can follow it.
      if (end == std::string_view::npos) return std::string_view::npos;
      // Stops on the ">" of "-->", and the loop's increment steps past it. In "<!--a-->" the end
      // is found at 5, i becomes 7, and the scan goes on at 8.
      i = end + 2;
      continue;
    }
    if (page.substr(i).starts_with("<script")) {
      // "<script" is seven characters long, and the character after it must end the tag name.
      // Without that test an element such as "<scripty>" would be skipped as if it were a script.
      const std::size_t after = i + 7;
      if (after == page.size() || page[after] == '>' || page[after] == '/' || page[after] == ' ' ||
          page[after] == '\t') {
        const std::size_t end = page.find("</script>", i);
        if (end == std::string_view::npos) return std::string_view::npos;
        // "</script>" has nine characters, so adding 8 lands on its ">", as with comments above.
        i = end + 8;
        continue;
      }
    }
    if (page.substr(i).starts_with(marker)) return i;
  }
  return std::string_view::npos;
}

// Takes the extension from the last dot, provided that it comes after the last slash. In
// "/v1.2/readme" the dot is at 3 and the slash at 5, so there is no extension. Case does not
// matter: "/INDEX.HTM" is a page.
bool IsHTMLAsset(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  std::string ext;
  for (char c : path.substr(dot)) ext.push_back(Lower(c));
  return ext == ".html" || ext == ".htm";
}

// Maps the last extension to a type, so "app.js.map" counts as ".map". An empty result means "not
// known" and makes the handler sniff the content. The returned view points at string literals and
// stays valid. HTML is absent because the handler deals with pages before it asks here.
std::string_view ContentTypeByExtension(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext;
  for (char c : path.substr(dot)) ext.push_back(Lower(c));
  for (const Type& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return {};
}

gw::HttpResponse PlainError(int status, std::string_view text) {
  gw::HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  // Tells the browser to keep to text/plain and not to guess another type from the body.
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

}  // namespace

// The view refers to a constant, so it stays valid for the life of the program.
std::string_view BridgeBootstrapScript() { return kBootstrap; }

// Purely lexical. The result starts with "/" and has no trailing slash (except "/" itself), no
// empty segments and no "." or "..". "a//b/../c/" becomes "/a/c", and a ".." at the top is
// dropped, so "/../a" becomes "/a". Bundle names and request paths both pass through here, which
// is what lets their spellings meet in the map.
std::string NormalizeAssetPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    // std::min turns "no further slash" into the end of the path, so the last segment needs no
    // special case. After it i is size + 1, which ends the loop. A start equal to size is still
    // valid for substr and gives an empty segment.
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      // The parts are views into the caller's path. They are copied into the result before the
      // function returns.
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

// Puts the bootstrap in front of the first real closing tag, trying head, then body, then html,
// and appends it when the page has none of them. Nothing here looks for an earlier injection, so
// running it on its own output would add a second copy.
std::string InjectBridgeBootstrap(std::string_view page) {
  std::string lower(page);
  for (char& c : lower) c = Lower(c);
  for (std::string_view marker : {"</head>", "</body>", "</html>"}) {
    if (const std::size_t at = RealCloseIndex(lower, marker); at != std::string_view::npos) {
      // The position was found in the lowered copy but is applied to the original, so the page
      // keeps its own letter case. The reserved size is exactly that of the result.
      std::string out;
      out.reserve(page.size() + kBootstrap.size());
      out.append(page.substr(0, at)).append(kBootstrap).append(page.substr(at));
      return out;
    }
  }
  return std::string(page).append(kBootstrap);
}

// Copies the bundle into a map that the returned handler shares ownership of, so the caller's
// bundle may be gone by the first request. After this setup the map is just read, so concurrent
// requests need no lock.
gw::HttpHandler AssetsHandler(const std::map<std::string, std::string>& bundle) {
  // A page's bootstrap is injected once, here: the bundle never changes,
  // and injecting per request cost a copy and a scan of the page each time.
  auto files = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (const auto& [path, bytes] : bundle) {
    // An empty path would normalize to "/" and then answer requests for the root in place of
    // "/index.html".
    if (path.empty()) continue;
    // Two bundle paths can normalize to one name, and then the later one in map order wins: of
    // "/a.js" and "a.js", the second is kept, since "/" sorts before letters.
    std::string name = NormalizeAssetPath(path);
    (*files)[name] = IsHTMLAsset(name) ? InjectBridgeBootstrap(bytes) : bytes;
  }
  // Every path through the handler calls respond exactly once. A new branch has to return right
  // after responding, as these do.
  return [files](gw::HttpRequest& req, gw::Responder respond) {
    if (req.method != "GET" && req.method != "HEAD") {
      gw::HttpResponse r = PlainError(405, kErrMethodNotAllowed);
      // HTTP requires a 405 answer to list the methods that are allowed.
      r.headers.Set("Allow", std::string(kAllowAssetMethods));
      return respond(std::move(r));
    }
    // Brings the request to the same form as the map's keys: "/x/../a.js" finds "/a.js". A
    // trailing slash disappears here too, so "/panel/" and "/panel" are served alike.
    const std::string path = NormalizeAssetPath(req.path);
    auto it = files->find(path);
    std::string served = path;
    if (it == files->end()) {
      // A path that is not a file is tried as a folder with an index page. The root is handled
      // apart, because "/" + "/index.html" would give "//index.html", which is no key in the map.
      // The new name is kept in served because the content type depends on it: "/panel" has no
      // extension, while "/panel/index.html" does.
      served = path == "/" ? "/index.html" : path + "/index.html";
      it = files->find(served);
    }
    if (it == files->end()) return respond(PlainError(404, "404 page not found"));
    gw::HttpResponse r;
    const bool head = req.method == "HEAD";
    if (IsHTMLAsset(served)) {
      // The bootstrap is in the stored page; "no-store" makes each load
      // carry it.
      const std::string& page = it->second;
      r.headers.Set("Content-Type", "text/html; charset=utf-8");
      // Counts the stored page, bootstrap included. HEAD reports the same length as GET but leaves
      // the body empty.
      r.headers.Set("Content-Length", std::to_string(page.size()));
      r.headers.Set("Cache-Control", "no-store");
      if (!head) r.body = page;
      return respond(std::move(r));
    }
    std::string_view type = ContentTypeByExtension(served);
    // Reached by files with no extension or one missing from the table, such as "/LICENSE", whose
    // type is then guessed from their bytes.
    if (type.empty()) type = util::SniffMimeType(it->second);
    r.headers.Set("Content-Type", std::string(type));
    r.headers.Set("Content-Length", std::to_string(it->second.size()));
    if (!head) r.body = it->second;
    respond(std::move(r));
  };
}

}  // namespace quillnest::pluginhost
