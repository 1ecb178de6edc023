#!/usr/bin/env python3
# Writes src/core/unicode_tables.h: python3 scripts/gen_unicode_tables.py > src/core/unicode_tables.h
import unicodedata, sys
def ranges(pred):
    out=[]; start=None
    for c in range(0x110000):
        p=pred(c)
        if p and start is None: start=c
        if not p and start is not None: out.append((start,c-1)); start=None
    if start is not None: out.append((start,0x10FFFF))
    return out
nd=ranges(lambda c: unicodedata.category(chr(c))=='Nd')
al=ranges(lambda c: chr(c).isalpha())
nu=ranges(lambda c: chr(c).isnumeric() and not chr(c).isalpha() and unicodedata.category(chr(c))!='Nd')
np_=ranges(lambda c: not chr(c).isprintable())
sp=ranges(lambda c: chr(c).isspace())
print(len(nd),len(al),len(np_),sp, file=sys.stderr)
# check Nd runs are aligned to value 0
for a,b in nd:
    assert unicodedata.decimal(chr(a))==0 and (b-a+1)%10==0, (hex(a),hex(b))
def emit(name, rs):
    s="const CpRange %s[] = {\n"%name
    line="  "
    for a,b in rs:
        item="{0x%X, 0x%X}, "%(a,b)
        if len(line)+len(item)>100: s+=line.rstrip()+"\n"; line="  "
        line+=item
    s+=line.rstrip()+"\n};\n"
    return s
print("// Generated from the Unicode %s character database (Python's unicodedata)."%unicodedata.unidata_version)
print("// Code point ranges, sorted, inclusive.")
print("#pragma once\n\nnamespace orvane::utf8::tables {\n")
print("struct CpRange {\n  char32_t lo, hi;\n};\n")
print("// General category Nd; every range starts at a zero digit.")
print(emit("kDigit", nd))
print("// Letters: Lu, Ll, Lt, Lm, Lo.")
print(emit("kAlpha", al))
print("// Numeric characters that are neither letters nor Nd (Python's str.isnumeric beyond those).")
print(emit("kNumeric", nu))
print("// Not printable: Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs other than the space.")
print(emit("kNonPrintable", np_))
print("}  // namespace orvane::utf8::tables")
