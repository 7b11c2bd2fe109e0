#!/bin/sh
# Usage: check_exports.sh LIBRARY
# Fails when the library (libtarvo-0 or libnubo-0) exports a defined dynamic
# symbol of ours that is not public API: public are the C functions tarvo_*
# and the C++ entities of namespaces tarvo and nubo::io, except those of any
# detail namespace and of the transport's system halves (nubo::io::posix,
# nubo::io::windows), where the test hooks live. Weak instantiations of
# standard-library templates are accepted unless they involve an internal
# type.
set -eu
lib=$1
[ -f "$lib" ] || { echo "no such library: $lib" >&2; exit 2; }

# "KIND NAME" a line. A DLL's export table has names only: all count as
# functions (T), which only the tarvo_* rule tells apart.
case "$lib" in
*.dll)
    symbols=$(${OBJDUMP:-objdump} -p "$lib" |
        sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/T \1/p')
    ;;
*)
    symbols=$(nm -D --defined-only "$lib" | awk '{ print $2, $3 }')
    ;;
esac
[ -n "$symbols" ] || { echo "no exported symbols in $lib" >&2; exit 2; }

bad=$(printf '%s\n' "$symbols" | while read -r kind name; do
    case "$name" in
    tarvo_*) [ "$kind" = T ] && continue ;;
    # What a sanitizer build adds beside each exported global.
    __odr_asan.*) continue ;;
    esac
    plain=$(printf '%s\n' "$name" | c++filt)
    case "$plain" in
    *"(anonymous namespace)"* | *tarvoflat::* | *detail::* | *nubo::io::posix::* | *nubo::io::windows::*)
        printf '%s %s\n' "$kind" "$plain"
        continue
        ;;
    esac
    # Drop the prefixes of compiler-made objects and a plain or decltype
    # return type of function templates ("unsigned char* tarvo::...", what an
    # unoptimised build leaves of the standard library's iterator helpers).
    core=$(printf '%s\n' "$plain" | sed -E \
        -e 's/^(typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for|guard variable for|non-virtual thunk to|virtual thunk to|covariant return thunk to) //' \
        -e 's/^[^:<(]*[ *&](std::|__gnu_cxx::|tarvo::|nubo::io::)/\1/' \
        -e 's/^decltype \(.*\) (std::|__gnu_cxx::|tarvo::|nubo::io::)/\1/')
    case "$kind:$core" in
    *:tarvo::* | *:nubo::io::*) continue ;;
    [WVu]:std::* | [WVu]:__gnu_cxx::*) continue ;;
    esac
    printf '%s %s\n' "$kind" "$plain"
done)

if [ -n "$bad" ]; then
    echo "symbols exported from $lib that are not public API:" >&2
    printf '%s\n' "$bad" >&2
    exit 1
fi
echo "exports of $lib: public API only"
