// Builds Luau's compiler and VM (C++ with exceptions, no JIT) and lets cargo
// bundle the archives into this crate's static library. The C-function stack
// frame keeps Luau's own bound of 8000 slots (the crate widens it to a
// million), so a deeply nested value fails in luaL_checkstack long before the
// recursion that converts it can exhaust the server's native stack.
fn main() {
    let artifacts = luau0_src::Build::new().set_max_cstack_size(8000).build();
    artifacts.print_cargo_metadata();
    println!("cargo:rerun-if-changed=build.rs");
}
