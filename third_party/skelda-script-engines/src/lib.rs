//! Carrier for the engines' native archives; the server calls their C APIs
//! directly. Naming the crates keeps their archives in the static library.
extern crate libquickjs_ng_sys;
extern crate wren_sys;
