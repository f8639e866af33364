/*
 * Builds the page script that defines window.__TARNIX__ by putting a checked list of plugin names
 * into a constant template. The script does nothing unless __TARNIX_INTERNALS__ exists and
 * __TARNIX__ does not, so it has to run after the internals, and a second run changes nothing. Its
 * calls meet in invoke, which picks the transport; desktop calls wait in a map until a reply with
 * their id arrives. listen stores the handler first, then opens the stream in serve mode, and only
 * then registers with the host, so the handler is in place before events can come.
 */
#include "framework/global_script.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace framework {
namespace {

// A name that passes becomes a property of the global object. "core" and "event" are refused
// because plugins are added after those two and would overwrite them. "fs" and "window-state"
// pass; "Fs", "a.b" and the empty name do not.
bool is_namespace_name(const std::string& name) {
    if (name.empty() || name.size() > 64 || name == "core" || name == "event") return false;
    // The ranges are spelled out so the result does not depend on the locale. They also leave no
    // quote, backslash or angle bracket in a name, so the JSON list can stand in the script as it
    // is.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Commands go, on the desktop, to the relay of the host's script world
// through the window events "tarnix:request" and "tarnix:reply" (each detail:
// the call's id, a line break, then the request's or the reply's JSON text).
// Events reach the page as the host delivers them to the interface's bridge:
// on the desktop through __TARNIX_INTERNALS__.dispatch (kept chained, so a
// bridge that installs its own dispatcher there still gets every event, and
// one that wraps the dispatcher it finds there is not called back into), in
// serve mode through an event stream of the page's own, opened on first
// listen.
constexpr const char* kScript = R"JS((function(){
var I=window.__TARNIX_INTERNALS__;if(!I||window.__TARNIX__)return;
function text(r){return typeof r==='string'?r:(r instanceof Error?r.message:String(r));}
function bytes(b64){var s=atob(b64),a=new Uint8Array(s.length);for(var i=0;i<s.length;i++)a[i]=s.charCodeAt(i);return a;}
function notJson(t){return 'the host sent a reply that is not JSON: '+t.slice(0,200);}
var calls=new Map(),lastCall=0;
window.addEventListener('tarnix:reply',function(e){var d=e.detail;if(typeof d!=='string')return;var cut=d.indexOf('\n');
var c=cut>0&&calls.get(d.slice(0,cut));if(!c)return;calls.delete(d.slice(0,cut));var t=d.slice(cut+1);
try{c.resolve(JSON.parse(t));}catch(x){c.reject(notJson(t));}});
function post(cmd,args){return new Promise(function(resolve,reject){var id='global-'+(++lastCall);calls.set(id,{resolve:resolve,reject:reject});
var heard=!window.dispatchEvent(new CustomEvent('tarnix:request',{cancelable:true,detail:id+'\n'+JSON.stringify({cmd:cmd,args:args})}));
if(!heard){calls.delete(id);reject('the Tarnix host bridge is not available in this page');}});}
function invoke(cmd,args){
if(typeof cmd!=='string')return Promise.reject('a command name must be a string');
var body=args==null?{}:args;
if(I.transport==='desktop'){
return post(cmd,body).then(function(r){
if(r&&typeof r==='object'&&'ok' in r){if(r.ok===true)return typeof r.bytes==='string'?bytes(r.bytes):r.value;
throw typeof r.error==='string'?r.error:JSON.stringify(r.error==null?null:r.error);}
throw 'the host sent a reply without an ok field';},function(e){throw text(e);});}
return fetch('/ipc/'+encodeURIComponent(cmd),{method:'POST',credentials:'same-origin',
headers:{'Content-Type':'application/json','Tarnix-Window':I.label},body:JSON.stringify(body)}).then(function(res){
var type=(res.headers.get('Content-Type')||'').split(';')[0].trim().toLowerCase();
if(res.status===200&&type==='application/octet-stream')return res.arrayBuffer().then(function(b){return new Uint8Array(b);});
return res.text().then(function(t){if(res.status!==200)throw t;if(t==='')return undefined;try{return JSON.parse(t);}catch(e){throw notJson(t);}});
},function(e){throw text(e);});}
var handlers=new Map();
function deliver(event,payload){var set=handlers.get(event);if(!set)return;
Array.from(set).forEach(function(h){try{h({event:event,payload:payload});}catch(e){console.error('[__TARNIX__] a handler of "'+event+'" threw',e);}});}
var next=I.dispatch,inside=false;
function chained(event,payload){if(inside)return;inside=true;
try{deliver(event,payload);if(typeof next==='function')next(event,payload);}finally{inside=false;}}
Object.defineProperty(I,'dispatch',{configurable:false,enumerable:true,
get:function(){return chained;},
set:function(f){if(f!==chained)next=f;}});
var stream=null;
function openStream(){if(I.transport!=='serve')return Promise.resolve();
if(!stream)stream=new Promise(function(resolve){var s=new EventSource('/events?label='+encodeURIComponent(I.label));
s.onmessage=function(m){var d;try{d=JSON.parse(m.data);}catch(e){return;}
if(d&&typeof d==='object'&&typeof d.event==='string')deliver(d.event,d.payload===undefined?null:d.payload);};
s.addEventListener('open',function(){resolve();},{once:true});s.addEventListener('error',function(){resolve();},{once:true});});
return stream;}
function drop(event,entry){var set=handlers.get(event);if(!set)return;set.delete(entry);if(set.size===0)handlers.delete(event);}
function listen(event,handler){
if(typeof event!=='string')return Promise.reject('an event name must be a string');
if(typeof handler!=='function')return Promise.reject('a listener must be a function');
var entry=function(e){handler(e);};var set=handlers.get(event);if(!set){set=new Set();handlers.set(event,set);}set.add(entry);
return openStream().then(function(){return invoke('plugin:event|listen',{event:event});}).then(function(id){
var on=true;return function(){if(!on)return;on=false;drop(event,entry);
invoke('plugin:event|unlisten',{event:event,eventId:id}).catch(function(){});};},function(e){drop(event,entry);throw e;});}
function pay(p){return p===undefined?null:p;}
var g={core:Object.freeze({invoke:invoke}),
event:Object.freeze({listen:listen,
unlisten:function(event,eventId){return invoke('plugin:event|unlisten',{event:event,eventId:eventId});},
emit:function(event,payload){return invoke('plugin:event|emit',{event:event,payload:pay(payload)}).then(function(){});},
emitTo:function(target,event,payload){return invoke('plugin:event|emit_to',{target:target,event:event,payload:pay(payload)}).then(function(){});}})};
__PLUGINS__.forEach(function(name){g[name]=Object.freeze({invoke:function(cmd,args){return invoke('plugin:'+name+'|'+cmd,args);}});});
Object.defineProperty(window,'__TARNIX__',{value:Object.freeze(g),writable:false,configurable:false,enumerable:false});
})();)JS";

}  // namespace

// Names that fail the check are dropped without an error, and repeats keep their first place:
// "fs", "http", "fs", "core" give the list ["fs","http"]. The script then adds one frozen
// namespace for each name in that list.
std::string global_bridge_script(std::span<const std::string> plugins) {
    // Made an array from the start, so that no plugins at all gives "[]". A default JSON value
    // would print as "null", and the script's forEach on it would throw before window.__TARNIX__
    // is defined.
    nlohmann::json names = nlohmann::json::array();
    for (const auto& name : plugins) {
        if (is_namespace_name(name) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // A copy for this call; the template itself stays unchanged, so calls with different plugin
    // lists do not affect each other.
    std::string script = kScript;
    const std::string marker = "__PLUGINS__";
    // Only the first marker is replaced, and the template holds exactly one. If an edit removed
    // it, find would return npos and replace would throw std::out_of_range, so the marker has to
    // stay in the template.
    script.replace(script.find(marker), marker.size(), names.dump());
    return script;
}

}  // namespace framework
