// The interpreter on small programs, each next to Lua 5.4 (and LuaJIT's
// interpreter, `luajit -joff`) running the same program: recursive calls
// (fib), allocation and field access (binary_trees), method dispatch
// (method_call), and ordinary programs as a user writes them: string
// building and counting, a sort, map/filter/fold through closures, an
// n-body loop, spectral norm, a walk of a struct tree, try/catch in a
// loop, a string built from pieces and scanned with for-in, a tree of maps
// and arrays of any walked by its keys, particles updated through their
// double fields, words counted in maps under joined keys, log lines joined
// from texts and numbers, and caught errors whose fields are read. And the compiler on modules of long chains
// (operators, index, member links, inheritance), at growing sizes: "per_KB" is the parse and compile cost of a kilobyte
// of source and stays flat when compiling is linear in the source.
//
// Lua runs as a separate process per iteration, so its figures include the
// interpreter's start-up (about a millisecond); the script side is timed
// from a compiled program. Lua benchmarks are skipped when lua5.4 or luajit
// is not installed. Compare medians pinned to one core:
//   taskset -c 3 bench_script --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/frontend/parser.h"
#include "zarvo/internal/script/interp/interpreter.h"

namespace {

namespace script = zarvo::internal::script;

// Holds pairs of equivalent programs, one in the script language and one in Lua, and times both
// sides while checking that each gives the known answer. The script side is parsed and compiled
// once, and then only its execution is timed; the Lua side is written to a temporary file and run
// by a new process in each iteration. A wrong answer marks the benchmark as failed, so a figure is
// not reported for a program that computed something else. Separately, generated sources with long
// chains are parsed and compiled, but never run, to show how compile time grows with source size.
struct Program {
  // The module must leave its answer in a global named result, which is where RunScript looks for
  // it. It is executed many times on one interpreter, so it must build its data anew on each run
  // and not rely on what an earlier run left.
  const char* script;
  // Must print the answer and nothing else: the whole standard output is compared, with one
  // newline at its end.
  const char* lua;
  // Compared as text with the final value of result, so a double needs every digit the script side
  // prints, and a change in how numbers are formatted fails the check too.
  const char* expected;
  // The Lua output where it prints the result in another form (a double).
  const char* lua_expected = nullptr;
};

// Almost pure call cost: each call does one comparison and at most two subtractions and an
// addition. fib(30) makes 2 * fib(31) - 1 = 2,692,537 calls in all.
const Program kFib{
    "fun fib(n: int): int { if (n < 2) { return n }\n return fib(n - 1) + fib(n - 2) }\n"
    "var result: int = fib(30)\n",
    "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
    "print(fib(30))\n",
    "832040"};

// make(16) builds a full tree of 2^17 - 1 = 131,071 nodes, and check counts them, which gives the
// expected value. Testing only the left child is enough, because a node has either both children
// or none. The whole tree stays reachable until it has been counted. Lua keeps the children in
// array slots 1 and 2, not in named fields.
const Program kBinaryTrees{
    "class Node { left: any\n right: any\n"
    " constructor(l: any, r: any) { this.left = l\n this.right = r } }\n"
    "fun make(d: int): Node { if (d == 0) { return new Node(null, null) }\n"
    " return new Node(make(d - 1), make(d - 1)) }\n"
    "fun check(n: Node): int { if (n.left == null) { return 1 }\n"
    " return 1 + check(n.left) + check(n.right) }\n"
    "var result: int = check(make(16))\n",
    "local function make(d) if d == 0 then return {} end return {make(d - 1), make(d - 1)} end\n"
    "local function check(n) if n[1] == nil then return 1 end return 1 + check(n[1]) + check(n[2]) end\n"
    "print(check(make(16)))\n",
    "131071"};

// One million add(1) calls on a single object, so allocation plays no part. The closing add(0)
// changes nothing and returns the field, which must then hold 1,000,000. Lua finds the method
// through the metatable's __index, the usual way to write a class there.
const Program kMethodCall{
    "class Acc { n: int\n constructor() { this.n = 0 }\n fun add(k: int): int { this.n = this.n + k\n return this.n } "
    "}\n"
    "fun run(): int { var a: Acc = new Acc()\n var i: int = 0\n"
    " while (i < 1000000) { a.add(1)\n i = i + 1 }\n return a.add(0) }\n"
    "var result: int = run()\n",
    "local Acc = {} Acc.__index = Acc\n"
    "function Acc.new() return setmetatable({n = 0}, Acc) end\n"
    "function Acc:add(k) self.n = self.n + k return self.n end\n"
    "local a = Acc.new() for i = 1, 1000000 do a:add(1) end print(a:add(0))\n",
    "1000000"};

// Ordinary programs written as a user would write them, each beside the
// same program in Lua (written as a Lua user would: a table buffer for the
// string, pcall for the caught error).
const Program kStrings{
    "fun run(): int { var s: string = \"\"\n var i: int = 0\n"
    " while (i < 100000) { s = s + \"abcdefgh\" + (i % 10) + \";\"\n i = i + 1 }\n"
    " var n: int = 0\n var k: int = 0\n var m: int = len(s)\n"
    " while (k < m) { if (s[k] == \"7\") { n = n + 1 }\n k = k + 1 }\n return n + m }\n"
    "var result: int = run()\n",
    "local parts = {}\nfor i = 0, 99999 do parts[#parts + 1] = \"abcdefgh\" .. (i % 10) .. \";\" end\n"
    "local s = table.concat(parts)\nlocal n = 0\n"
    "for k = 1, #s do if s:sub(k, k) == \"7\" then n = n + 1 end end\nprint(n + #s)\n",
    "1010000"};

// The input comes from a fixed recurrence, so every run sorts the same numbers: 149, then 11249,
// and so on. All of them are below 65,537, so 200,000 values must contain duplicates. The result
// is the count of out-of-order neighbours times 1,000,000 plus the middle element; one misplaced
// pair would push it past a million, so 32770 also proves the order. Lua arrays start at 1, hence
// a[100001] for the same element, and its / yields a float, hence math.floor for the pivot index.
const Program kSort{
    "fun qsort(a: array<int>, lo: int, hi: int): int { if (lo >= hi) { return 0 }\n"
    " var p: int = a[(lo + hi) / 2]\n var i: int = lo\n var j: int = hi\n"
    " while (i <= j) { while (a[i] < p) { i = i + 1 }\n while (a[j] > p) { j = j - 1 }\n"
    "  if (i <= j) { var t: int = a[i]\n a[i] = a[j]\n a[j] = t\n i = i + 1\n j = j - 1 } }\n"
    " qsort(a, lo, j)\n qsort(a, i, hi)\n return 0 }\n"
    "fun run(): int { var a: array<int> = []\n var x: int = 1\n var i: int = 0\n"
    " while (i < 200000) { x = (x * 75 + 74) % 65537\n push(a, x)\n i = i + 1 }\n"
    " qsort(a, 0, 199999)\n var bad: int = 0\n i = 1\n"
    " while (i < 200000) { if (a[i - 1] > a[i]) { bad = bad + 1 }\n i = i + 1 }\n"
    " return bad * 1000000 + a[100000] }\n"
    "var result: int = run()\n",
    "local function qsort(a, lo, hi)\n if lo >= hi then return end\n"
    " local p = a[math.floor((lo + hi) / 2)]\n local i, j = lo, hi\n"
    " while i <= j do\n  while a[i] < p do i = i + 1 end\n  while a[j] > p do j = j - 1 end\n"
    "  if i <= j then a[i], a[j] = a[j], a[i]\n i = i + 1\n j = j - 1 end\n end\n"
    " qsort(a, lo, j)\n qsort(a, i, hi)\nend\n"
    "local a, x = {}, 1\nfor i = 1, 200000 do x = (x * 75 + 74) % 65537\n a[i] = x end\n"
    "qsort(a, 1, 200000)\nlocal bad = 0\nfor i = 2, 200000 do if a[i - 1] > a[i] then bad = bad + 1 end end\n"
    "print(bad * 1000000 + a[100001])\n",
    "32770"};

// Each stage calls a function value once per element, and the first closure also reads the
// captured k. Over every 1,000 inputs x * 3 % 1000 takes each value from 0 to 999 once; the even
// ones add up to 249,500, and 1,000 such blocks give 249,500,000. That is below the modulus in the
// fold, so the modulus costs time but does not change the sum.
const Program kClosures{
    "fun mapAll(xs: array<int>, f: fun(int): int): array<int> { var out: array<int> = []\n var i: int = 0\n"
    " var n: int = len(xs)\n while (i < n) { push(out, f(xs[i]))\n i = i + 1 }\n return out }\n"
    "fun keep(xs: array<int>, f: fun(int): bool): array<int> { var out: array<int> = []\n var i: int = 0\n"
    " var n: int = len(xs)\n while (i < n) { if (f(xs[i])) { push(out, xs[i]) }\n i = i + 1 }\n return out }\n"
    "fun fold(xs: array<int>, acc: int, f: fun(int, int): int): int { var i: int = 0\n var n: int = len(xs)\n"
    " while (i < n) { acc = f(acc, xs[i])\n i = i + 1 }\n return acc }\n"
    "fun run(): int { var xs: array<int> = []\n var i: int = 0\n"
    " while (i < 1000000) { push(xs, i)\n i = i + 1 }\n var k: int = 3\n"
    " var ys: array<int> = mapAll(xs, (x: int): int => x * k % 1000)\n"
    " var zs: array<int> = keep(ys, (x: int): bool => x % 2 == 0)\n"
    " return fold(zs, 0, (a: int, b: int): int => (a + b) % 1000000007) }\n"
    "var result: int = run()\n",
    "local function map(xs, f) local out = {} for i = 1, #xs do out[i] = f(xs[i]) end return out end\n"
    "local function keep(xs, f) local out = {} for i = 1, #xs do if f(xs[i]) then out[#out + 1] = xs[i] end end"
    " return out end\n"
    "local function fold(xs, acc, f) for i = 1, #xs do acc = f(acc, xs[i]) end return acc end\n"
    "local xs = {}\nfor i = 1, 1000000 do xs[i] = i - 1 end\nlocal k = 3\n"
    "local ys = map(xs, function(x) return x * k % 1000 end)\n"
    "local zs = keep(ys, function(x) return x % 2 == 0 end)\n"
    "print(fold(zs, 0, function(a, b) return (a + b) % 1000000007 end))\n",
    "249500000"};

// Builds 2^18 - 1 = 262,143 structs and reads them back through fields of type any. The root has
// value 1, its children 2 and 3, theirs 4 to 7; the remainder by 1000 keeps values small further
// down. walk also descends into the nulls below the last level, so it makes 524,287 calls.
const Program kStructTree{
    "struct Tree { v: int, l: any, r: any }\n"
    "fun make(d: int, v: int): any { if (d == 0) { return null }\n"
    " return Tree{v: v, l: make(d - 1, v * 2 % 1000), r: make(d - 1, (v * 2 + 1) % 1000)} }\n"
    "fun walk(t: any): int { if (t == null) { return 0 }\n return t.v + walk(t.l) + walk(t.r) }\n"
    "var result: int = walk(make(18, 1))\n",
    "local function make(d, v) if d == 0 then return nil end\n"
    " return {v = v, l = make(d - 1, v * 2 % 1000), r = make(d - 1, (v * 2 + 1) % 1000)} end\n"
    "local function walk(t) if t == nil then return 0 end return t.v + walk(t.l) + walk(t.r) end\n"
    "print(walk(make(18, 1)))\n",
    "130879296"};

// i % 1 is always 0, so every one of the 100,000 divisions fails and each catch adds 1: the
// expected value is the number of errors caught. In Lua, 10 / 0 is infinity and not an error, so
// the Lua program has to raise one itself before dividing.
const Program kTryCatch{
    "fun risky(i: int): int { var z: int = i % 1\n return 10 / z }\n"
    "fun run(): int { var n: int = 0\n var i: int = 0\n"
    " while (i < 100000) { try { n = n + risky(i) } catch (e) { n = n + 1 }\n i = i + 1 }\n return n }\n"
    "var result: int = run()\n",
    "local function risky(i) local z = i % 1 if z == 0 then error(\"division by zero\") end return 10 / z end\n"
    "local n = 0\nfor i = 0, 99999 do local ok, v = pcall(risky, i)\n"
    " if ok then n = n + v else n = n + 1 end end\nprint(n)\n",
    "100000"};

// Ten rounds of two mulAtAv calls, each evaluating the matrix element 2 * 500 * 500 times, make
// 10,000,000 calls to a small double function. The script counts from 0 and Lua from 1, so their
// formulas look different but agree: a(0, 1) is 1 / (1 * 2 / 2 + 0 + 1) = 0.5, and A(1, 2) is 1 /
// (2 * 1 * 0.5 + 1) = 0.5. The factor 1.0 turns the script's integer denominator into a double.
// Both report vbv / vv, the square of the norm, without taking the root.
const Program kSpectralNorm{
    "fun a(i: int, j: int): double { var ij: int = i + j\n return 1.0 / ((ij * (ij + 1) / 2 + i + 1) * 1.0) }\n"
    "fun mulAv(n: int, v: array<double>, av: array<double>): int { var i: int = 0\n"
    " while (i < n) { var sum: double = 0.0\n var j: int = 0\n"
    "  while (j < n) { sum = sum + a(i, j) * v[j]\n j = j + 1 }\n av[i] = sum\n i = i + 1 }\n return 0 }\n"
    "fun mulAtv(n: int, v: array<double>, atv: array<double>): int { var i: int = 0\n"
    " while (i < n) { var sum: double = 0.0\n var j: int = 0\n"
    "  while (j < n) { sum = sum + a(j, i) * v[j]\n j = j + 1 }\n atv[i] = sum\n i = i + 1 }\n return 0 }\n"
    "fun mulAtAv(n: int, v: array<double>, out: array<double>, t: array<double>): int {"
    " mulAv(n, v, t)\n mulAtv(n, t, out)\n return 0 }\n"
    "fun run(): double { var n: int = 500\n var u: array<double> = []\n var v: array<double> = []\n"
    " var t: array<double> = []\n var i: int = 0\n"
    " while (i < n) { push(u, 1.0)\n push(v, 0.0)\n push(t, 0.0)\n i = i + 1 }\n i = 0\n"
    " while (i < 10) { mulAtAv(n, u, v, t)\n mulAtAv(n, v, u, t)\n i = i + 1 }\n"
    " var vbv: double = 0.0\n var vv: double = 0.0\n i = 0\n"
    " while (i < n) { vbv = vbv + u[i] * v[i]\n vv = vv + v[i] * v[i]\n i = i + 1 }\n return vbv / vv }\n"
    "var result: double = run()\n",
    "local function A(i, j) local ij = i + j - 1 return 1.0 / (ij * (ij - 1) * 0.5 + i) end\n"
    "local function Av(x, y, n) for i = 1, n do local a = 0 for j = 1, n do a = a + x[j] * A(i, j) end y[i] = a end "
    "end\n"
    "local function Atv(x, y, n) for i = 1, n do local a = 0 for j = 1, n do a = a + x[j] * A(j, i) end y[i] = a end "
    "end\n"
    "local function AtAv(x, y, t, n) Av(x, t, n) Atv(t, y, n) end\n"
    "local n = 500\nlocal u, v, t = {}, {}, {}\nfor i = 1, n do u[i] = 1 end\n"
    "for i = 1, 10 do AtAv(u, v, t, n) AtAv(v, u, t, n) end\n"
    "local vBv, vv = 0, 0\nfor i = 1, n do local ui, vi = u[i], v[i] vBv = vBv + ui * vi vv = vv + vi * vi end\n"
    "print(string.format(\"%.9f\", vBv / vv))\n",
    "1.6236470976759638", "1.623647098"};

// The planets' orbits; the square root is written in both languages (the
// script language has none built in), with the same fixed Newton steps.
const Program kNBody{
    "class Body { x: double\n y: double\n z: double\n vx: double\n vy: double\n vz: double\n m: double\n"
    " constructor(x: double, y: double, z: double, vx: double, vy: double, vz: double, m: double) {"
    " this.x = x\n this.y = y\n this.z = z\n this.vx = vx\n this.vy = vy\n this.vz = vz\n this.m = m } }\n"
    "fun root(x: double): double { var r: double = x\n var i: int = 0\n"
    " while (i < 12) { r = 0.5 * (r + x / r)\n i = i + 1 }\n return r }\n"
    "fun advance(bs: array<Body>, dt: double): int { var n: int = len(bs)\n var i: int = 0\n"
    " while (i < n) { var bi: Body = bs[i]\n var j: int = i + 1\n"
    "  while (j < n) { var bj: Body = bs[j]\n var dx: double = bi.x - bj.x\n var dy: double = bi.y - bj.y\n"
    "   var dz: double = bi.z - bj.z\n var d2: double = dx * dx + dy * dy + dz * dz\n"
    "   var mag: double = dt / (d2 * root(d2))\n var mi: double = bi.m * mag\n var mj: double = bj.m * mag\n"
    "   bi.vx = bi.vx - dx * mj\n bi.vy = bi.vy - dy * mj\n bi.vz = bi.vz - dz * mj\n"
    "   bj.vx = bj.vx + dx * mi\n bj.vy = bj.vy + dy * mi\n bj.vz = bj.vz + dz * mi\n j = j + 1 }\n"
    "  i = i + 1 }\n i = 0\n"
    " while (i < n) { var b: Body = bs[i]\n b.x = b.x + dt * b.vx\n b.y = b.y + dt * b.vy\n"
    "  b.z = b.z + dt * b.vz\n i = i + 1 }\n return 0 }\n"
    "fun energy(bs: array<Body>): double { var e: double = 0.0\n var n: int = len(bs)\n var i: int = 0\n"
    " while (i < n) { var bi: Body = bs[i]\n"
    "  e = e + 0.5 * bi.m * (bi.vx * bi.vx + bi.vy * bi.vy + bi.vz * bi.vz)\n var j: int = i + 1\n"
    "  while (j < n) { var bj: Body = bs[j]\n var dx: double = bi.x - bj.x\n var dy: double = bi.y - bj.y\n"
    "   var dz: double = bi.z - bj.z\n e = e - bi.m * bj.m / root(dx * dx + dy * dy + dz * dz)\n j = j + 1 }\n"
    "  i = i + 1 }\n return e }\n"
    "fun run(): double { var pi: double = 3.141592653589793\n var sm: double = 4.0 * pi * pi\n"
    " var days: double = 365.24\n var bs: array<Body> = []\n"
    " push(bs, new Body(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, sm))\n"
    " push(bs, new Body(4.8414314424647209023078, -1.1603200440274283877784, -0.1036220444711231092327, "
    "0.0016600766427440369431 * days, 0.0076990111841974042534 * days, -0.0000690460016972063023 * days, "
    "0.0009547919384243266092 * sm))\n"
    " push(bs, new Body(8.3433667182445798715662, 4.1247985641243047894022, -0.4035234171143213810495, "
    "-0.0027674251072686241112 * days, 0.004998528012349172378 * days, 0.0000230417297573763929 * days, "
    "0.0002858859806661308116 * sm))\n"
    " push(bs, new Body(12.8943695621391309913406, -15.1111514016986312469726, -0.2233075788926557336822, "
    "0.0029646013756476161799 * days, 0.0023784717395948094983 * days, -0.0000296589568540237556 * days, "
    "0.0000436624404335156298 * sm))\n"
    " push(bs, new Body(15.3796971148509165061569, -25.9193146099879641042207, 0.1792587729503711813095, "
    "0.002680677724903893222 * days, 0.0016282417003824229546 * days, -0.000095159225451971587 * days, "
    "0.0000515138902046611451 * sm))\n"
    " var px: double = 0.0\n var py: double = 0.0\n var pz: double = 0.0\n var i: int = 0\n"
    " while (i < 5) { var b: Body = bs[i]\n px = px + b.vx * b.m\n py = py + b.vy * b.m\n pz = pz + b.vz * b.m\n"
    "  i = i + 1 }\n var sun: Body = bs[0]\n sun.vx = 0.0 - px / sm\n sun.vy = 0.0 - py / sm\n"
    " sun.vz = 0.0 - pz / sm\n i = 0\n while (i < 100000) { advance(bs, 0.01)\n i = i + 1 }\n"
    " return energy(bs) }\n"
    "var result: double = run()\n",
    "local function root(x) local r = x for i = 1, 12 do r = 0.5 * (r + x / r) end return r end\n"
    "local function body(x, y, z, vx, vy, vz, m) return {x = x, y = y, z = z, vx = vx, vy = vy, vz = vz, m = m} end\n"
    "local pi = 3.141592653589793\nlocal sm = 4 * pi * pi\nlocal days = 365.24\n"
    "local bs = {body(0, 0, 0, 0, 0, 0, sm),\n"
    "body(4.8414314424647209023078, -1.1603200440274283877784, -0.1036220444711231092327, 0.0016600766427440369431 * "
    "days, 0.0076990111841974042534 * days, -0.0000690460016972063023 * days, 0.0009547919384243266092 * sm),\n"
    "body(8.3433667182445798715662, 4.1247985641243047894022, -0.4035234171143213810495, -0.0027674251072686241112 * "
    "days, 0.004998528012349172378 * days, 0.0000230417297573763929 * days, 0.0002858859806661308116 * sm),\n"
    "body(12.8943695621391309913406, -15.1111514016986312469726, -0.2233075788926557336822, 0.0029646013756476161799 * "
    "days, 0.0023784717395948094983 * days, -0.0000296589568540237556 * days, 0.0000436624404335156298 * sm),\n"
    "body(15.3796971148509165061569, -25.9193146099879641042207, 0.1792587729503711813095, 0.002680677724903893222 * "
    "days, 0.0016282417003824229546 * days, -0.000095159225451971587 * days, 0.0000515138902046611451 * sm),\n"
    "}\n"
    "local function advance(dt) local n = #bs\n for i = 1, n do local bi = bs[i]\n"
    "  for j = i + 1, n do local bj = bs[j]\n local dx, dy, dz = bi.x - bj.x, bi.y - bj.y, bi.z - bj.z\n"
    "   local d2 = dx * dx + dy * dy + dz * dz\n local mag = dt / (d2 * root(d2))\n"
    "   local mi, mj = bi.m * mag, bj.m * mag\n"
    "   bi.vx = bi.vx - dx * mj bi.vy = bi.vy - dy * mj bi.vz = bi.vz - dz * mj\n"
    "   bj.vx = bj.vx + dx * mi bj.vy = bj.vy + dy * mi bj.vz = bj.vz + dz * mi end end\n"
    " for i = 1, n do local b = bs[i] b.x = b.x + dt * b.vx b.y = b.y + dt * b.vy b.z = b.z + dt * b.vz end end\n"
    "local function energy() local e, n = 0, #bs\n for i = 1, n do local bi = bs[i]\n"
    "  e = e + 0.5 * bi.m * (bi.vx * bi.vx + bi.vy * bi.vy + bi.vz * bi.vz)\n"
    "  for j = i + 1, n do local bj = bs[j]\n local dx, dy, dz = bi.x - bj.x, bi.y - bj.y, bi.z - bj.z\n"
    "   e = e - bi.m * bj.m / root(dx * dx + dy * dy + dz * dz) end end\n return e end\n"
    "local px, py, pz = 0, 0, 0\nfor i = 1, 5 do local b = bs[i] px = px + b.vx * b.m py = py + b.vy * b.m"
    " pz = pz + b.vz * b.m end\n"
    "bs[1].vx = 0 - px / sm bs[1].vy = 0 - py / sm bs[1].vz = 0 - pz / sm\n"
    "for i = 1, 100000 do advance(0.01) end\nprint(string.format(\"%.9f\", energy()))\n",
    "-0.16907985939166736", "-0.169079859"};

// A log line assembled from many small pieces with `+`, then read back one
// byte at a time with `for-in`, counting separators and one digit.
const Program kStringScan{
    "fun run(): int { var line: string = \"\"\n var i: int = 0\n"
    " while (i < 150000) { line = line + \"k\" + i + \"=\" + (i * 7 % 100) + \";\"\n i = i + 1 }\n"
    " var seps: int = 0\n var sevens: int = 0\n var total: int = 0\n"
    " for (c in line) { total = total + 1\n if (c == \";\") { seps = seps + 1 } else if (c == \"7\") { sevens = sevens "
    "+ 1 } }\n"
    " return seps * 100 + sevens + total }\n"
    "var result: int = run()\n",
    "local parts = {}\nfor i = 0, 149999 do parts[#parts + 1] = \"k\" .. i .. \"=\" .. (i * 7 % 100) .. \";\" end\n"
    "local line = table.concat(parts)\nlocal seps, sevens, total = 0, 0, 0\n"
    "for k = 1, #line do local c = line:sub(k, k) total = total + 1\n"
    " if c == \";\" then seps = seps + 1 elseif c == \"7\" then sevens = sevens + 1 end end\n"
    "print(seps * 100 + sevens + total)\n",
    "16623890"};

// A document tree as a JSON reader would hand it over: maps from text to
// any value, children in arrays of any, walked recursively by its "kind".
const Program kJsonTree{
    "fun build(depth: int, seed: int): map<string, any> { var node: map<string, any> = {}\n"
    " if (depth == 0) { node[\"kind\"] = \"leaf\"\n node[\"value\"] = seed % 97\n return node }\n"
    " var children: array<any> = []\n var i: int = 0\n"
    " while (i < 4) { push(children, build(depth - 1, seed * 3 + i))\n i = i + 1 }\n"
    " node[\"kind\"] = \"group\"\n node[\"children\"] = children\n node[\"weight\"] = depth\n return node }\n"
    "fun walk(node: map<string, any>): int { if (node[\"kind\"] == \"leaf\") { return node[\"value\"] }\n"
    " var children: array<any> = node[\"children\"]\n var total: int = node[\"weight\"]\n var i: int = 0\n"
    " while (i < len(children)) { total = total + walk(children[i])\n i = i + 1 }\n return total }\n"
    "fun run(): int { var sum: int = 0\n var round: int = 0\n"
    " while (round < 16) { var doc: map<string, any> = build(6, round)\n sum = sum + walk(doc) + walk(doc)\n"
    " round = round + 1 }\n return sum }\n"
    "var result: int = run()\n",
    "local function build(depth, seed) local node = {}\n"
    " if depth == 0 then node[\"kind\"] = \"leaf\" node[\"value\"] = seed % 97 return node end\n"
    " local children = {}\n for i = 0, 3 do children[#children + 1] = build(depth - 1, seed * 3 + i) end\n"
    " node[\"kind\"] = \"group\" node[\"children\"] = children node[\"weight\"] = depth return node end\n"
    "local function walk(node) if node[\"kind\"] == \"leaf\" then return node[\"value\"] end\n"
    " local children = node[\"children\"] local total = node[\"weight\"]\n"
    " for i = 1, #children do total = total + walk(children[i]) end return total end\n"
    "local sum = 0\nfor round = 0, 15 do local doc = build(6, round) sum = sum + walk(doc) + walk(doc) "
    "end\nprint(sum)\n",
    "6349632"};

// Particles falling and bouncing: plain double arithmetic on the fields of
// class instances, no method called inside the loop.
const Program kParticles{
    "class Particle { x: double\n y: double\n vx: double\n vy: double\n"
    " constructor(x: double, y: double, vx: double, vy: double) { this.x = x\n this.y = y\n this.vx = vx\n"
    " this.vy = vy } }\n"
    "fun run(): double { var ps: array<Particle> = []\n var i: int = 0\n"
    " while (i < 500) { push(ps, new Particle(i * 0.25, 10.0 + i % 7, 1.5 - i % 3, 0.0))\n i = i + 1 }\n"
    " var dt: double = 0.005\n var g: double = 9.81\n var step: int = 0\n"
    " while (step < 2000) { var k: int = 0\n"
    "  while (k < 500) { var p: Particle = ps[k]\n p.vy = p.vy - g * dt\n p.x = p.x + p.vx * dt\n"
    "   p.y = p.y + p.vy * dt\n if (p.y < 0.0) { p.y = 0.0 - p.y\n p.vy = 0.0 - p.vy * 0.75 }\n k = k + 1 }\n"
    "  step = step + 1 }\n"
    " var sum: double = 0.0\n i = 0\n while (i < 500) { var p: Particle = ps[i]\n sum = sum + p.x + p.y\n i = i + 1 }\n"
    " return sum }\n"
    "var result: double = run()\n",
    "local Particle = {} Particle.__index = Particle\n"
    "function Particle.new(x, y, vx, vy) return setmetatable({x = x, y = y, vx = vx, vy = vy}, Particle) end\n"
    "local ps = {}\nfor i = 0, 499 do ps[#ps + 1] = Particle.new(i * 0.25, 10.0 + i % 7, 1.5 - i % 3, 0.0) end\n"
    "local dt, g = 0.005, 9.81\n"
    "for step = 1, 2000 do for k = 1, 500 do local p = ps[k]\n p.vy = p.vy - g * dt\n p.x = p.x + p.vx * dt\n"
    " p.y = p.y + p.vy * dt\n if p.y < 0.0 then p.y = 0.0 - p.y p.vy = 0.0 - p.vy * 0.75 end end end\n"
    "local sum = 0.0\nfor i = 1, 500 do local p = ps[i] sum = sum + p.x + p.y end\n"
    "print(string.format(\"%.6f\", sum))\n",
    "33775.466530056554", "33775.466530"};

// Counting words in maps keyed by joined texts ("word" + n), each key read
// and written back.
const Program kWordCounts{
    "fun run(): int {\n"
    "  var counts: map<string, int> = {}\n"
    "  var i: int = 0\n"
    "  while (i < 1000) { counts[\"word\" + i] = 0\n"
    "    i = i + 1 }\n"
    "  i = 0\n"
    "  while (i < 300000) {\n"
    "    var k: string = \"word\" + (i * 7 % 1000)\n"
    "    counts[k] = counts[k] + 1\n"
    "    i = i + 1\n"
    "  }\n"
    "  var ids: map<string, int> = {}\n"
    "  i = 0\n"
    "  while (i < 200000) { ids[\"id-\" + (i % 5000)] = i\n"
    "    i = i + 1 }\n"
    "  var total: int = 0\n"
    "  i = 0\n"
    "  while (i < 1000) { total = total + counts[\"word\" + i] + ids[\"id-\" + i]\n"
    "    i = i + 1 }\n"
    "  return total + len(counts) + len(ids)\n"
    "}\n"
    "var result: int = run()\n",
    "local counts = {}\n"
    "for i = 0, 999 do counts[\"word\" .. i] = 0 end\n"
    "for i = 0, 299999 do local k = \"word\" .. (i * 7 % 1000) counts[k] = counts[k] + 1 end\n"
    "local ids = {}\n"
    "for i = 0, 199999 do ids[\"id-\" .. (i % 5000)] = i end\n"
    "local total = 0\n"
    "for i = 0, 999 do total = total + counts[\"word\" .. i] + ids[\"id-\" .. i] end\n"
    "local n1, n2 = 0, 0\n"
    "for _ in pairs(counts) do n1 = n1 + 1 end\n"
    "for _ in pairs(ids) do n2 = n2 + 1 end\n"
    "print(total + n1 + n2)\n",
    "195805500"};

// Log lines joined from a name, texts and numbers, one chain of + each.
const Program kLogLines{
    "fun tag(i: int): string { return \"user-\" + (i % 1000) + \"@host.example\" }\n"
    "fun run(): int {\n"
    "  var n: int = 0\n"
    "  var total: int = 0\n"
    "  var i: int = 0\n"
    "  while (i < 300000) {\n"
    "    var name: string = tag(i)\n"
    "    var line: string = \"[\" + name + \"] visited page \" + (i % 37) + \" of section \" + (i % 11)\n"
    "    if (name == \"user-7@host.example\") { n = n + 1 }\n"
    "    total = total + len(line)\n"
    "    i = i + 1\n"
    "  }\n"
    "  return n + total\n"
    "}\n"
    "var result: int = run()\n",
    "local function tag(i) return \"user-\" .. (i % 1000) .. \"@host.example\" end\n"
    "local n, total = 0, 0\n"
    "for i = 0, 299999 do\n"
    "  local name = tag(i)\n"
    "  local line = \"[\" .. name .. \"] visited page \" .. (i % 37) .. \" of section \" .. (i % 11)\n"
    "  if name == \"user-7@host.example\" then n = n + 1 end\n"
    "  total = total + #line\n"
    "end\n"
    "print(n + total)\n",
    "15513488"};

// Errors from a map and an array caught in a loop, their code and message
// read (in Lua, error tables from pcall).
const Program kCaughtFields{
    "fun lookup(m: map<string, int>, k: string): int { return m[k] }\n"
    "fun parse(xs: array<int>, i: int): int { if (i % 3 == 0) { return xs[i + 100] }\n"
    " return xs[i % 10] }\n"
    "fun run(): int {\n"
    "  var m: map<string, int> = {\"alpha\": 1, \"beta\": 2}\n"
    "  var xs: array<int> = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n"
    "  var ok: int = 0\n"
    "  var bad: int = 0\n"
    "  var i: int = 0\n"
    "  while (i < 100000) {\n"
    "    try { ok = ok + lookup(m, \"gamma\") } catch (e) { bad = bad + len(e.message) }\n"
    "    try { ok = ok + parse(xs, i) } catch (e) { if (e.code == \"array_index_out_of_range\") { bad = bad + 1 } else "
    "{ bad = bad + 2 } }\n"
    "    i = i + 1\n"
    "  }\n"
    "  return ok + bad\n"
    "}\n"
    "var result: int = run()\n",
    "local function lookup(m, k) local v = m[k] if v == nil then error({code = \"map_key_not_found\", message = \"map "
    "key not found: \\\"\" .. k .. \"\\\"\"}) end return v end\n"
    "local function parse(xs, i)\n"
    "  local j = (i % 3 == 0) and (i + 100) or (i % 10)\n"
    "  local v = xs[j + 1]\n"
    "  if v == nil then error({code = \"array_index_out_of_range\", message = \"array index out of range: index=\" .. "
    "j .. \" length=\" .. #xs}) end\n"
    "  return v\n"
    "end\n"
    "local m = {alpha = 1, beta = 2}\n"
    "local xs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}\n"
    "local ok, bad = 0, 0\n"
    "for i = 0, 99999 do\n"
    "  local s, v = pcall(lookup, m, \"gamma\")\n"
    "  if s then ok = ok + v else bad = bad + #v.message end\n"
    "  s, v = pcall(parse, xs, i)\n"
    "  if s then ok = ok + v elseif v.code == \"array_index_out_of_range\" then bad = bad + 1 else bad = bad + 2 end\n"
    "end\n"
    "print(ok + bad)\n",
    "2999997"};

// Prepares everything once, outside the timed loop: parse, compile, create the machine and the
// interpreter, and register the compiled functions. Any step that fails skips the benchmark with a
// message. The loop then times nothing but Execute, and the answer is checked after it.
void RunScript(benchmark::State& state, const Program& p) {
  auto parsed = script::frontend::ParseModule(p.script);
  // A missing program counts as a failure even when no error is set, which is why the message is a
  // fixed text and does not read the error.
  if (parsed.error || !parsed.program) {
    state.SkipWithError("parse failed");
    return;
  }
  // Must live as long as the runs: every Execute is given the compiler's function table, and the
  // global slot is looked up in it at the end.
  script::compiler::Compiler compiler;
  auto chunk = compiler.Compile(*parsed.program);
  if (!chunk) {
    state.SkipWithError(chunk.error().Text().c_str());
    return;
  }
  auto machine = script::vm::NewVM(1 << 22, 256);
  // Works on the machine by reference, so the machine is declared first and is destroyed last.
  script::interp::Interpreter interp(*machine);
  // Gives the machine a way back into the interpreter: when it has to run a compiled function,
  // this callback passes the chunk and its arguments to RunChunk. It captures interp by reference,
  // so interp has to exist before this call and must not be moved or replaced while the machine is
  // in use.
  auto registered =
      compiler.Register(*machine, [&](script::vm::Vm&, const script::bytecode::Chunk& c,
                                      std::span<const script::vm::Value> a) { return interp.RunChunk(c, a); });
  if (!registered) {
    state.SkipWithError(registered.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    // Runs the module's top level, which sets result again. The same machine, interpreter and
    // chunk serve all iterations, so only the first one meets them fresh.
    auto r = interp.Execute(**chunk, &compiler.GetFunctions());
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  // Slots are known by name only to the compiler, while the values sit in the interpreter, so both
  // are asked. The check comes after the loop, so it costs no measured time, and it sees the last
  // run's value only.
  int slot = compiler.GlobalSlot("result");
  std::string got = machine->ValueText(interp.Global(slot));
  if (got != p.expected) state.SkipWithError(("wrong result " + got).c_str());
}

// `interpreter` is "lua5.4", or "luajit -joff" (LuaJIT's interpreter with
// its compiler off, the fastest plain interpreter at hand).
void RunLuaWith(benchmark::State& state, const Program& p, const char* name, const std::string& interpreter) {
  // Cuts the options off to get the bare command: "luajit -joff" gives "luajit". With no space,
  // find returns npos and substr keeps the whole of "lua5.4".
  const std::string program = interpreter.substr(0, interpreter.find(' '));
  // The shell's command -v exits with 0 only if the program can be found. Its own output is
  // discarded to keep the benchmark report readable.
  if (std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0) {
    state.SkipWithError((program + " is not installed").c_str());
    return;
  }
  // The name is the only part that differs between programs, so two programs must not share one.
  // The lua5.4 and luajit runs of the same program do use the same path; that works because each
  // writes the file before its loop and removes it afterwards, and they run one after the other.
  auto path = std::filesystem::temp_directory_path() / (std::string("qn_bench_") + name + ".lua");
  // The unnamed stream is closed at the end of the statement, so the source is fully written
  // before the first process opens it.
  std::ofstream(path) << p.lua;
  std::string cmd = interpreter + " " + path.string();
  std::string out;
  for (auto _ : state) {
    // The deleter is pclose, which waits for the process to exit. It runs at the end of the loop
    // body, so each iteration covers the process from start to exit and none is left behind. If
    // popen fails, the pointer is null, the read loop is skipped and the empty output fails the
    // check below.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    // Keeps only the latest output; otherwise the answers of all iterations would pile up and the
    // comparison would fail.
    out.clear();
    // Longer lines are no problem: fgets returns them in pieces, and the loop joins them.
    char buf[64];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
  }
  std::filesystem::remove(path);
  const char* want = p.lua_expected != nullptr ? p.lua_expected : p.expected;
  // print ends its line with a newline, hence the one added here. This is also where a Lua error
  // shows up: its message goes to standard error, which the pipe does not carry, so the expected
  // line is missing from out.
  if (out != std::string(want) + "\n") state.SkipWithError(("wrong Lua result " + out).c_str());
}

void RunLua(benchmark::State& state, const Program& p, const char* name) { RunLuaWith(state, p, name, "lua5.4"); }

void BM_Script_Fib30(benchmark::State& s) { RunScript(s, kFib); }
// The last argument becomes part of the temporary file's name. "fib", "trees" and "method" must
// therefore differ from each other and from the names given to the macro below, where "tree" is a
// different program.
void BM_Lua_Fib30(benchmark::State& s) { RunLua(s, kFib, "fib"); }
void BM_Script_BinaryTrees16(benchmark::State& s) { RunScript(s, kBinaryTrees); }
void BM_Lua_BinaryTrees16(benchmark::State& s) { RunLua(s, kBinaryTrees, "trees"); }
void BM_Script_MethodCall1M(benchmark::State& s) { RunScript(s, kMethodCall); }
void BM_Lua_MethodCall1M(benchmark::State& s) { RunLua(s, kMethodCall, "method"); }

// Defines and registers three benchmarks for one program: the script, stock Lua, and LuaJIT with
// its compiler off. Name is pasted into the function names, so it must be unique and valid inside
// an identifier; file must be unique too, because it names the temporary source. Wall time is used
// because the Lua work happens in a child process, whose CPU time is not counted as the
// benchmark's own. The last registration brings its own semicolon, so the uses below have none.
#define QN_SCRIPT_PROGRAM(Name, program, file)                                                       \
  void BM_Script_##Name(benchmark::State& s) { RunScript(s, program); }                              \
  void BM_Lua_##Name(benchmark::State& s) { RunLua(s, program, file); }                              \
  void BM_LuaJITInterp_##Name(benchmark::State& s) { RunLuaWith(s, program, file, "luajit -joff"); } \
  BENCHMARK(BM_Script_##Name)->Unit(benchmark::kMillisecond)->UseRealTime();                         \
  BENCHMARK(BM_Lua_##Name)->Unit(benchmark::kMillisecond)->UseRealTime();                            \
  BENCHMARK(BM_LuaJITInterp_##Name)->Unit(benchmark::kMillisecond)->UseRealTime();

// The number in each name repeats a size written inside the program's text, and nothing ties the
// two together, so they have to be changed in both places. Here 100,000 pieces of 10 bytes make
// 1,000,000 bytes, and the 10,000 sevens found in them bring the expected value to 1,010,000.
QN_SCRIPT_PROGRAM(StringBuild1MB, kStrings, "strings")
QN_SCRIPT_PROGRAM(Sort200K, kSort, "sort")
QN_SCRIPT_PROGRAM(Closures1M, kClosures, "closures")
QN_SCRIPT_PROGRAM(NBody100K, kNBody, "nbody")
QN_SCRIPT_PROGRAM(SpectralNorm500, kSpectralNorm, "spectral")
QN_SCRIPT_PROGRAM(StructTree18, kStructTree, "tree")
QN_SCRIPT_PROGRAM(TryCatch100K, kTryCatch, "trycatch")
QN_SCRIPT_PROGRAM(StringScan150K, kStringScan, "stringscan")
QN_SCRIPT_PROGRAM(JsonTree6, kJsonTree, "jsontree")
QN_SCRIPT_PROGRAM(Particles500, kParticles, "particles")
QN_SCRIPT_PROGRAM(WordCounts300K, kWordCounts, "wordcounts")
QN_SCRIPT_PROGRAM(LogLines300K, kLogLines, "loglines")
QN_SCRIPT_PROGRAM(CaughtFields100K, kCaughtFields, "caughtfields")

// `copies` functions (or class chains) with 250 links each: as long as the
// parser lets a chain be.
std::string ChainSource(int kind, int copies) {
  std::string s;
  for (int c = 0; c < copies; ++c) {
    // Goes into every function or class name, so the copies can stand in one module without
    // clashing and each chain is independent of the others.
    const std::string n = std::to_string(c);
    // Inheritance is built from whole declarations and not from one long expression. It must be
    // handled before the tables below, which have entries for kinds 0 to 2 only.
    if (kind == 3) {
      s += "open class K" + n + "_0 { f0: int }\n";
      for (int i = 1; i < 250; ++i) {
        // Each class extends the one before it: copy 0 yields K0_0, then "open class K0_1 : K0_0 {
        // f1: int }", and so on up to K0_249. That makes 250 classes joined by 249 links, each
        // adding a field with a name not yet used in its chain.
        s += "open class K" + n + "_" + std::to_string(i) + " : K" + n + "_" + std::to_string(i - 1) + " { f" +
             std::to_string(i) + ": int }\n";
      }
      continue;
    }
    // The heads are format strings: {} takes the copy number, and the doubled braces come out as a
    // single opening brace, which is closed after the links. The entries must stay in the same
    // order as the links below, since kind indexes both tables.
    static const char* const kHeads[] = {"fun f{}(a: int, b: int): int {{ return a",
                                         "fun f{}(a: array<int>): any {{ return a", "fun f{}(o: any): any {{ return o"};
    // Appended as they are, without formatting. The chains only have to pass the parser and the
    // compiler; indexing the same value 250 times need not mean anything at run time, because this
    // code is never executed.
    static const char* const kLinks[] = {" + b", "[0]", ".b"};
    // The head is picked at run time, so fmt cannot check it while compiling; fmt::runtime says
    // that this is intended.
    s += fmt::format(fmt::runtime(kHeads[kind]), n);
    // Kind 0 with copy 0 becomes "fun f0(a: int, b: int): int { return a + b + b", with 250 times
    // " + b". The links alone take 1,000, 750 or 500 bytes per copy, depending on the kind, so a
    // kilobyte holds a different number of links in each kind. Compare costs per kilobyte within
    // one kind, not between kinds.
    for (int i = 0; i < 250; ++i) s += kLinks[kind];
    s += " }\n";
  }
  return s;
}

// Takes the kind and the number of copies from the two benchmark arguments, in that order. The
// source is generated once, before timing starts. Each iteration then parses and compiles it from
// nothing, and also pays for destroying the parse result, the compiler and the chunk, as they all
// live inside the loop body.
void BM_CompileChains(benchmark::State& state) {
  const std::string source = ChainSource(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    script::frontend::ParseResult parsed = script::frontend::ParseModule(source);
    if (parsed.error) {
      state.SkipWithError(parsed.error->Text().c_str());
      return;
    }
    // A new compiler for every iteration, so no functions or classes of the previous round are
    // still known when the same names are declared again.
    script::compiler::Compiler compiler;
    auto chunk = compiler.Compile(*parsed.program);
    if (!chunk) {
      state.SkipWithError(chunk.error().Text().c_str());
      return;
    }
    // The chunk is not used afterwards; this keeps the optimizer from treating the work that made
    // it as unneeded.
    benchmark::DoNotOptimize(chunk);
  }
  // The rate flag multiplies the kilobytes by the iterations and divides by the time; the invert
  // flag turns that into time per kilobyte. For example, a 4 KB source compiled 10 times in 0.02 s
  // gives 40 / 0.02 = 2,000 KB per second, shown inverted as 0.0005 s per KB. If the cost grew
  // with the square of the size, this figure would rise from 4 to 32 to 256 copies.
  state.counters["per_KB"] =
      benchmark::Counter(static_cast<double>(source.size()) / 1024,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Kinds: 0 operators, 1 index, 2 member links, 3 inheritance.
BENCHMARK(BM_CompileChains)->ArgsProduct({{0, 1, 2, 3}, {4, 32, 256}})->Unit(benchmark::kMillisecond);

// These three pairs are registered by hand, because they have no LuaJIT run as the macro would
// give them. Both sides use wall time: the Lua process's CPU time would not show in this process,
// and a pair measured by different clocks could not be compared.
BENCHMARK(BM_Script_Fib30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lua_Fib30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Script_BinaryTrees16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lua_BinaryTrees16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Script_MethodCall1M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lua_MethodCall1M)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be the global one to be
// the program's entry point. The benchmarks above register themselves during static
// initialisation, before main runs.
BENCHMARK_MAIN();
