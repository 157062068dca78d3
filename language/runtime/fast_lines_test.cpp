// The fast form of lines against the general way: every program runs both ways and must leave the
// same values (with their kinds) and raise the same errors at the same lines; the fast way must have
// run lines of it.
#include "language/runtime/fast_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "language/runtime/command_parameters.h"
#include "language/runtime/current_process.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/variables.h"
#include "testing/harness/language_harness.h"
#include "testing/support/language/runtime/stand_in_process.h"

namespace {

struct Case {
  const char* name;
  const char* methods;  // "=== Case" first; its locals are copied into process variables r1...
  std::vector<std::string> expected;  // r1, r2... as the general way leaves them
  const char* errors = "none";          // as the general way raises them (the error method goes on)
};

struct Outcome {
  std::vector<std::string> values;
  std::vector<uint64_t> realBits;  // each result's bits when it is a real (values show 15 digits), else 0
  std::string errors;
  uint64_t fastLines = 0;
};

Outcome RunCase(const Case& c, bool fast) {
  VFastLine::SetEnabled(fast);
  Outcome outcome;
  VLanguageHarness harness;
  EXPECT_TRUE(harness.AddMethods(c.methods)) << c.name;
  const uint64_t before = VFastLine::CountOnThisThread();
  harness.Run("Case");
  outcome.fastLines = VFastLine::CountOnThisThread() - before;
  for (size_t i = 1; i <= c.expected.size(); ++i) {
    const std::string name = "r" + std::to_string(i);
    outcome.values.push_back(harness.Var(name));
    ChampVar value;
    uint64_t bits = 0;
    if (harness.GetContext()->GetVariable(1, kelp::VString(name.c_str()), 0, &value, nullptr) && value.kind == kCV_Real) {
      const double real = CVGet<double>(value, kCVOff_Payload);
      std::memcpy(&bits, &real, sizeof bits);
    }
    outcome.realBits.push_back(bits);
  }
  outcome.errors = harness.ErrorsText();
  VFastLine::SetEnabled(true);
  return outcome;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Longints and 64-bit integers wrap; a 64-bit integer becomes a real in a free variable.
      {"integer overflow",
       "=== Case\nDeclare longint($a;$b;$m)\nDeclare 64 bit integer($q)\n$a:=2147483647\n$b:=1\n$m:=0\n"
       "$a:=$a+$b\n$m:=$m-$a\n$q:=$a\n$q:=$q*$a\n$q:=$q+$q\n$f:=0\n$f:=$q-$b\n$g:=0\n$g:=$b+$b\n"
       "r1:=$a\nr2:=$m\nr3:=$q\nr4:=$f\nr5:=$g\nr6:=Kind of value($f)\n",
       {"-2147483648", "-2147483648", "-9.22337203685478e+18r", "9.22337203685478e+18r", "2", "1"}},
      // Reals and integers mixed: division gives a real, \\ and % follow the kinds, a declared real
      // converts a longint (the general way), a division by zero gives what the operators give.
      {"real and integer mixing",
       "=== Case\nDeclare longint($b;$z)\nDeclare real($d)\n$b:=7\n$z:=0\n$x:=0\n$y:=0\n$w:=0\n$v:=0\n$d:=0\n"
       "$x:=$b/2\n$y:=$b\\$b\n$w:=$b%3\n$v:=7.9%$b\n$d:=$b\n$u:=0\n$u:=$b\\$z+($b%$z)\n$t:=0\n$t:=$b/$z\n"
       "r1:=$x\nr2:=$y\nr3:=$w\nr4:=$v\nr5:=$d\nr6:=$u\nr7:=$t\n",
       {"3.5r", "1", "1r", "1r", "7r", "0", "infr"}},
      // Remainders by -1 (of the lowest longint too), of negative and halfway reals (rounded to even),
      // of a real beyond the longint range, and real indexes: whole, halfway, beyond the range.
      {"remainders and real indexes",
       "=== Case\nDeclare longint($a;$b;$m1)\n$a:=-7\n$b:=-2147483647-1\n$m1:=-1\n$x:=0\n$y:=0\n$z:=0\n$w:=0\n$v:=0\n"
       "$x:=$b%$m1\n$y:=($b*1.0)%$m1\n$z:=5000000000.5%7\n$w:=-7.5%2\n$v:=(-6.5)%4+($a%4)\n"
       "Make longint array($q;3)\n$i:=2\n$q{$i}:=9\n$q{0.5}:=$q{$i*1}+1\n$k:=0\n$k:=$q{2.5}+$q{0}\n$k:=$q{5000000000}\n"
       "r1:=$x\nr2:=$y\nr3:=$z\nr4:=$w\nr5:=$v\nr6:=$k\nr7:=$q{2}\nr8:=$q{0}\n",
       {"0", "0r", "5r", "0r", "-5r", "0r", "9", "10"}},
      // A local cleared while its slot is kept, then made again; a negated local as a right operand.
      {"local cleared",
       "=== Case\n$s:=0\n$t:=1\n$s:=$s+$t\nClear variable($t)\n$s:=$s+$t\n$t:=10\n$s:=$s+$t\n"
       "$d:=0\n$d:=$s- -$t*2\nr1:=$s\nr2:=$t\nr3:=$d\n",
       {"11r", "10r", "42r"}},
      // Real comparisons go through the tolerance; booleans compare with = and #; unary minus.
      {"comparisons of reals",
       "=== Case\n$x:=0\n$e:=0\n$l:=0\n$g:=0\n$n:=0\n$x:=0.1+0.2\n$e:=$x=0.3\n$l:=$x<0.3\n"
       "$g:=0.3000001>0.3\n$n:=$e#$l\n$k:=0\n$k:=-$x- -1\n"
       "If ($x>=0.3)\nr6:=1\nElse\nr6:=2\nEnd if\n"
       "r1:=$e\nr2:=$l\nr3:=$g\nr4:=$n\nr5:=$k\n",
       {"true", "false", "false", "true", "0.7r", "1r"}},
      // Elements in range run fast (an index rounds); out of range, at -1 and a kind an element cannot
      // take raise what the general way raises, on the same line.
      {"elements in range",
       "=== Case\nMake longint array($a;3)\nMake real array($r;2)\n$i:=0\n$v:=0\n"
       "For ($i;0;3)\n$a{$i}:=$i*2\nEnd for\n$a{1.6}:=$a{3}+$a{2}\n$r{1}:=$a{2}/4\n$r{0}:=$r{1}*-1\n"
       "$v:=$a{3}\nr1:=$a{2}\nr2:=$r{1}\nr3:=$v\nr4:=$r{0}\nr5:=$a{0}\n",
       {"10", "2.5r", "6", "-2.5r", "0"}},
      {"element read out of range",
       "=== Case\nMake longint array($a;3)\n$v:=0\n$v:=$a{1}\nr1:=$v\n$v:=$a{4}\nr2:=$v\n", {"0", "0"}, "53@Case:5"},
      {"element written out of range",
       "=== Case\nMake longint array($a;3)\n$v:=0\n$a{3}:=$v+1\nr1:=$a{3}\n$a{4}:=$v+1\nr2:=1\n", {"1", "1r"}, "53@Case:5"},
      {"element at -1",
       "=== Case\nMake real array($a;3)\n$v:=0\n$v:=$a{1}+1\nr1:=$v\n$v:=$a{$v-2}\nr2:=1\n", {"1r", "1r"}, "53@Case:5"},
      // A number stored into a longint element rounds half to even; out of range, an infinity and
      // not-a-number give the smallest longint; a 64-bit integer keeps its low 32 bits. A line may mix
      // a real and a longint array, and index an element by another.
      {"numbers stored into elements",
       "=== Case\nMake longint array($a;12)\nMake real array($r;4)\nDeclare 64 bit integer($q)\n$q:=5000000000\n$z:=0\n"
       "$a{1}:=0.5+$z\n$a{2}:=1.5+$z\n$a{3}:=2.5+$z\n$a{4}:=-0.5+$z\n$a{5}:=-1.5+$z\n$a{6}:=3000000000+$z\n"
       "$a{7}:=-3000000000+$z\n$a{8}:=1/$z\n$a{9}:=$z/$z\n$a{10}:=$q+$q\n$a{11}:=2147483647.4+$z\n"
       "$a{12}:=-2147483648.4+$z\n$r{1}:=$a{2}+$a{3}\n$r{2}:=$q+$q\n$r{3}:=$r{1}*$a{2}+$a{5}\n"
       "$a{$a{2}}:=$a{$a{2}}+$r{1}\n$r{4}:=$a{3}/4\n$r{5}:=$z+1\n"
       "r1:=$a{1}\nr2:=$a{2}\nr3:=$a{3}\nr4:=$a{4}\nr5:=$a{5}\nr6:=$a{6}\nr7:=$a{7}\nr8:=$a{8}\nr9:=$a{9}\n"
       "r10:=$a{10}\nr11:=$a{11}\nr12:=$a{12}\nr13:=$r{1}\nr14:=$r{2}\nr15:=$r{3}\nr16:=$r{4}\n",
       {"0", "6", "2", "0", "-2", "-2147483648", "-2147483648", "-2147483648", "-2147483648", "1410065408",
        "2147483647", "-2147483648", "4r", "10000000000r", "6r", "0.5r"},
       "53@Case:23"},
      {"boolean into a number element",
       "=== Case\nMake longint array($a;3)\n$v:=0\n$a{1}:=$v+1\nr1:=$a{1}\n$a{1}:=$v=0\nr2:=$a{1}\n",
       {"1", "1"}, "54@Case:5"},
      // An undefined variable, texts and a condition that is not a boolean go the general way.
      {"undefined variable",
       "=== Case\n$n:=0\n$n:=$n+1\nr1:=$n\n$n:=$missing+1\nr2:=$n\n", {"1r", "1r"}, "15@Case:4"},
      {"texts and a condition that is not a boolean",
       "=== Case\n$n:=0\n$n:=$n+1\n$t:=\"a\"\n$t:=$t+$t\n$k:=0\n$k:=$t\nr1:=$t\nr2:=$k\n"
       "Declare longint($b)\n$b:=1\nIf ($b)\nr3:=1\nEnd if\nr4:=2\n",
       {"'aa'", "'aa'", "missing", "2r"}, "55@Case:11"},
      // Conditions, counted loops with steps (a counter the body changes), parameters read and $0
      // written.
      {"loops and parameters",
       "=== Case\n$s:=0\n$i:=0\nFor ($i;10;1;-3)\n$s:=$s+$i\nEnd for\n$w:=0\nWhile ($w<5)\n$w:=$w+1.5\nEnd while\n"
       "$p:=0\n$p:=Add($s;$w)\nDeclare longint($c)\n$c:=0\nFor ($c;1;4)\n$c:=$c+1\nEnd for\n"
       "r1:=$s\nr2:=$w\nr3:=$p\nr4:=$c\nr5:=$i\n"
       "=== Add\n$0:=$1+$2\nIf ($0>20)\n$0:=-$0\nEnd if\n",
       {"22r", "6r", "-28r", "5", "-2r"}},
      // A counter stepping past the end of the longint range ends the loop there (it wraps, as longint
      // arithmetic does) instead of going on from the other end; the bodies stop a loop that did.
      {"counted loops to the ends of the longint range",
       "=== Case\nDeclare longint($s;$e)\n$s:=2147483645\n$e:=-2147483646\n$n:=0\nFor ($i;$s;2147483647)\n$n:=$n+1\nIf ($i<0)\n$i:=\"wrapped\"\nEnd if\nEnd for\n"
       "$m:=0\nFor ($j;$e;-2147483647-1;-1)\n$m:=$m+1\nIf ($j>0)\n$j:=\"wrapped\"\nEnd if\nEnd for\n"
       "r1:=$n\nr2:=$i\nr3:=$m\nr4:=$j\n",
       {"3r", "-2147483648", "3r", "2147483647"}},
      // Calls: arguments of every kind the fast way reads go straight into the parameter cells; an
      // argument it does not read (a text, a call, a pointer) and every one after it go the general
      // way; the callee's parameters are its own copies.
      {"call arguments",
       "=== Case\nMake longint array($a;3)\n$a{2}:=5\nDeclare longint($i)\n$i:=4\n$r:=0.5\nDeclare 64 bit integer($q)\n$q:=3\n"
       "$b:=$i=4\n$t:=\"x\"\n"
       "r1:=Kinds($i;$r;$q;$b;$a{2};-$i*$i;($r+1)*2)\nr2:=Kinds($i;$t;$r)\nr3:=Kinds($r;Kinds($i);$i)\n"
       "r4:=Kinds($i;->$i;$i)\n$y:=Inc($i)\nr5:=$i\nr6:=$y\n"
       "=== Kinds\n$0:=\"\"\nFor ($k;1;Count method parameters)\n$0:=$0+Value to text(Kind of value(${$k}))+\" \"\nEnd for\n"
       "=== Inc\n$1:=$1+1\n$0:=$1\n",
       {"'9 1 25 6 9 9 1 '", "'9 2 1 '", "'1 2 9 '", "'9 23 9 '", "4", "5r"}},
      // Recursion, and what $0 holds: a number, a real, a text, nothing.
      {"recursion and results",
       "=== Case\n$f:=0\n$f:=Fib(12)\n$h:=0\n$h:=Half($f)\n$w:=Word($f-144)\n$s:=0\n"
       "For ($i;1;5)\n$s:=Add($i;$s)\nEnd for\n$n:=Nothing($s)\n"
       "r1:=$f\nr2:=$h\nr3:=$w\nr4:=$s\nr5:=Kind of value($n)\n"
       "=== Fib\nIf ($1<2)\n$0:=$1\nElse\n$0:=Fib($1-1)+Fib($1-2)\nEnd if\n"
       "=== Half\n$0:=$1/2\n=== Word\n$0:=Value to text($1)+\"!\"\n=== Add\n$0:=$1+$2\n=== Nothing\n$x:=$1\n",
       {"144r", "72r", "'0!'", "15r", "5"}},
      // An error inside a called method, and one in an argument, raise what the general way raises.
      {"errors in calls",
       "=== Case\n$n:=1\n$n:=Bad($n+1)\nr1:=$n\n$m:=0\n$m:=Add($missing;1)\nr2:=$m\n$m:=Add($n;1/$n)\nr3:=$m\n"
       "=== Bad\n$0:=$1+$undefined\n=== Add\n$0:=$1+$2\n",
       {"0r", "0r", "infr"}, "15@Bad:1, 15@Add:1"},
      // Lines that call: the results a callee leaves in $0 (a longint, a real, a text, nothing, a
      // boolean, a 64-bit integer) combined and assigned as the general way does; every method counts
      // its calls, so a call run twice (or not at all) shows.
      {"calling lines and what $0 holds",
       "=== Case\ncalls:=0\nDeclare longint($d)\n$d:=0\n$a:=0\n$a:=L(2)+R(0.5)\n$b:=0\n$b:=T(\"x\")\n"
       "$c:=0\n$c:=U()*2\n$d:=R(2.6)\n$e:=0\n$e:=B()=(1=1)\n$f:=0\n$f:=-L(3)+L(4)*2\n$g:=0\n$g:=L(1)+U()\n"
       "$h:=0\n$h:=T(\"a\")+T(\"b\")\n$k:=0\n$k:=Q(5)\n$z:=0\n$z:=Sum(10)-L(5)\n$t:=\"s\"\n$t:=L(1)\n"
       "r1:=$a\nr2:=$b\nr3:=$c\nr4:=$d\nr5:=$e\nr6:=$f\nr7:=$g\nr8:=$h\nr9:=$k\nr10:=$z\nr11:=$t\nr12:=calls\n"
       "=== L\ncalls:=calls+1\n$0:=$1\n=== R\ncalls:=calls+1\n$0:=$1\n=== T\ncalls:=calls+1\n$0:=$1\n"
       "=== U\ncalls:=calls+1\n=== B\ncalls:=calls+1\n$0:=1=1\n"
       "=== Q\ncalls:=calls+1\nDeclare 64 bit integer($q)\n$q:=$1\n$0:=$q*1000000000000\n"
       "=== Sum\ncalls:=calls+1\nIf ($1=0)\n$0:=0\nElse\n$0:=$1+Sum($1-1)\nEnd if\n",
       {"2.5r", "'x'", "2r", "3", "true", "2r", "0r", "'ab'", "5000000000000r", "50r", "1r", "26r"}, "15@Case:16"},
      // An error in a callee after its side effects (the error method goes on: so does the line,
      // with what the callee left in $0), results the operators refuse, an error in a later call's
      // argument, a division by zero of results and the negation of a text give what the general way
      // gives, with each call run once.
      {"errors in calling lines",
       "=== Case\ncalls:=0\n$n:=1\n$n:=Bad(1)+L(2)\nr1:=$n\n$m:=0\n$m:=L(1)+T(\"x\")\nr2:=$m\n"
       "$p:=0\n$p:=L(1)/L(0)\nr3:=$p\n$w:=0\n$w:=L(1)+B()\nr7:=$w\n$q:=0\n$q:=L(1)+L($missing)\nr4:=$q\n$v:=0\n$v:=-T(\"y\")\nr5:=$v\n"
       "r6:=calls\n"
       "=== Bad\ncalls:=calls+1\n$0:=$1+$undefined\n=== L\ncalls:=calls+1\n$0:=$1\n"
       "=== T\ncalls:=calls+1\n$0:=$1\n=== B\ncalls:=calls+1\n$0:=1=1\n",
       {"1r", "0r", "infr", "0r", "'y'", "11r", "0r"}, "15@Bad:2, 15@Case:3, 15@Case:6, 15@Case:12, 15@Case:15"},
      // Counted loops whose bodies are all fast statements run as one block: a line that gives up
      // part way (an element out of range) goes on the general way from that line, a body
      // that makes its counter a real or steps it itself, nested loops.
      {"loops of fast bodies",
       "=== Case\nMake longint array($a;4)\n$s:=0\nFor ($i;1;5)\n$s:=$s+$i\n$a{$i}:=$i*$i\n$s:=$s+1\nEnd for\n"
       "$t:=0\n$u:=0\nFor ($j;1;6)\n$t:=$t+1\n$u:=$t\nEnd for\n"
       "Declare longint($k)\n$n:=0\nFor ($k;1;10)\n$n:=$n+$k\n$k:=$k+2\nEnd for\n"
       "$m:=0\nFor ($p;1;3)\n$p:=$p+0.5\n$m:=$m+$p\nEnd for\n"
       "$q:=0\nFor ($x;1;3)\nFor ($y;1;4)\n$q:=$q+$x*$y\nEnd for\nEnd for\n"
       "r1:=$s\nr2:=$a{4}\nr3:=$t\nr4:=$n\nr5:=$k\nr6:=$m\nr7:=$p\nr8:=$q\nr9:=$i\n",
       {"20r", "16", "6r", "22r", "13", "4.5r", "4r", "40128r", "6r"}, "53@Case:5"},
      // While and Repeat bodies of fast statements run as blocks: the condition at each turn, a
      // condition that becomes a text (55, the general way) or stays a boolean of another source, a
      // body line that gives up part way (an element out of range), a body that never runs.
      {"while and repeat blocks",
       "=== Case\n$w:=0\n$s:=0\nWhile ($w<10)\n$w:=$w+1\n$s:=$s+$w\nEnd while\n"
       "$r:=0\nRepeat\n$r:=$r+2\nUntil ($r>=7)\n"
       "$c:=0\nWhile ($c<3)\n$c:=$c+1\nIf ($c=2)\n$c:=\"two\"\nEnd if\nEnd while\n"
       "Make longint array($a;3)\n$i:=0\nWhile ($i<5)\n$i:=$i+1\n$a{$i}:=$i\nEnd while\n"
       "$k:=0\nRepeat\n$k:=$k+1\n$b:=$k>2\nUntil ($b)\n$z:=5\nWhile ($z<0)\n$z:=$z+1\nEnd while\n"
       "r1:=$w\nr2:=$s\nr3:=$r\nr4:=$c\nr5:=$a{3}\nr6:=$i\nr7:=$k\nr8:=$z\n",
       {"10r", "55r", "8r", "'two'", "3", "5r", "3r", "5r"}, "55@Case:12, 53@Case:22, 53@Case:22"},
      // Methods that start with fast statements run them one after the other until a line that is not
      // one (a control line, a command, a line given up, a statement left after an error), from
      // which the general way goes on: results, parameters, errors in a callee, in a calling line
      // and after a call, and the error method's carrying on, with each call run once.
      {"methods of fast statements",
       "=== Case\ncalls:=0\n$a:=2\n$b:=0\n$b:=Two($a)\n$c:=0\n$c:=Sign($a-5)+Sign($a)\n$d:=0\n$d:=Count($a;$b;$c)\n"
       "$e:=0\n$e:=Late($a)\n$f:=0\n$f:=Mid($a)\n$g:=0\n$g:=After($a)\n$h:=0\n$h:=Two(Two($a))+Two($a)\n"
       "$k:=0\n$k:=Mix($a)\n"
       "r1:=$b\nr2:=$c\nr3:=$d\nr4:=$e\nr5:=$f\nr6:=$g\nr7:=$h\nr8:=calls\nr9:=$k\n"
       "=== Two\n$0:=$1\n$0:=$0*2\ncalls:=calls+1\n"
       "=== Sign\n$0:=$1\nIf ($0<0)\n$0:=-1\nElse\n$0:=1\nEnd if\n"
       "=== Count\n$0:=$1\n$0:=Count method parameters\n$0:=$0+$1\n"
       "=== Late\n$0:=$1\n$0:=$1+$undefined\n$0:=$1*10\n"
       "=== Mid\n$0:=$1\n$0:=Late($1)+Two($1)+$missing\n$0:=$0+1\n"
       "=== After\n$0:=Two($1)\n$z:=$0+\"t\"\n$0:=$0+100\n"
       "=== Mix\n$0:=$1\n$0:=Two($1)+Word($1)\n$0:=$1+Two($1)\n=== Word\n$0:=\"w\"\n",
       {"4r", "0r", "5r", "20r", "3r", "104r", "12r", "8r", "6r"}, "15@Late:2, 15@Late:2, 15@Mid:2, 15@After:2, 15@Mix:2"},
      // An element updated from itself ($a{$j}:=$a{$j} op operand) and a local with a local and a
      // constant, in loops and alone: longint and real elements (a real rounded into a longint one, a
      // longint sum wrapping), an integer array, a negated operand, a declared longint target that
      // takes a real the general way; then an index out of range, a boolean into an element and an
      // undefined operand raise what the general way raises.
      {"lines that update themselves",
       "=== Case\nMake longint array($a;3)\nMake real array($r;3)\nMake integer array($g;3)\nDeclare longint($k;$l)\n"
       "$l:=2147483647\n$n:=0\n$k:=0\n$w:=0\n$t:=0\n"
       "For ($i;0;3)\n$a{$i}:=$a{$i}+$i\n$a{$i}:=$a{$i}+0.5\n$r{$i}:=$r{$i}- -$i\n$r{$i}:=$r{$i}*3\n"
       "$g{$i}:=$g{$i}+$i\n$n:=$n+($i%2)\n$n:=$n- -($i*3)\n$k:=$k+($l%4)\nEnd for\n"
       "While ($w<5)\n$t:=$t+($w%3)\n$w:=$w+1\nEnd while\n"
       "$m:=3\n$j:=2\n$a{$j}:=$a{$m}+5\n$r{$j}:=$a{$j}+1\n$a{3}:=$a{3}+$l\n$j:=99\n$a{$j}:=$a{$j}+1\n$a{1}:=$a{1}=2\n$t:=$t+($missing%7)\n"
       "r1:=$a{0}\nr2:=$a{1}\nr3:=$a{2}\nr4:=$a{3}\nr5:=$r{1}\nr6:=$r{3}\nr7:=$g{3}\nr8:=$n\nr9:=$k\n"
       "r10:=$t\nr11:=$w\nr12:=$r{2}\n",
       {"0", "2", "9", "-2147483645", "3r", "9r", "3", "20r", "12", "4r", "5r", "10r"},
       "53@Case:30, 54@Case:31, 15@Case:32"},
  };
  return cases;
}

TEST(FastLines, GiveWhatTheGeneralWayGives) {
  for (const Case& c : Cases()) {
    Outcome general = RunCase(c, false);
    Outcome fast = RunCase(c, true);
    EXPECT_EQ(general.fastLines, 0u) << c.name;
    EXPECT_GT(fast.fastLines, 0u) << c.name;
    EXPECT_EQ(general.values, c.expected) << c.name << ": " << general.errors;
    EXPECT_EQ(fast.values, general.values) << c.name;
    EXPECT_EQ(fast.realBits, general.realBits) << c.name;
    EXPECT_EQ(fast.errors, general.errors) << c.name;
    EXPECT_EQ(general.errors, c.errors) << c.name;
  }
}

// Parentheses nested far deeper than any method writes them: the fast form is not made (its reader
// would run out of a process's stack), and the general way raises its full-stack error as before.
TEST(FastLines, DeepNestingIsLeftToTheGeneralWay) {
  const int kLevels = 5000;
  const std::string nested = std::string(kLevels, '(') + "1" + std::string(kLevels, ')');
  Case c{"deep nesting", nullptr, {"r1"}};
  const std::string methods = "=== Case\n$x:=0\n$x:=" + nested + "\nr1:=$x\n";
  c.methods = methods.c_str();
  Outcome general = RunCase(c, false);
  Outcome fast = RunCase(c, true);
  EXPECT_NE(general.errors, "none");
  EXPECT_EQ(fast.values, general.values);
  EXPECT_EQ(fast.errors, general.errors);
}

// The stamp of the running method's local name (without its $), read by a test command (link) between lines.
uint32_t LocalStamp(runtimeq7Link* link, const char* name) {
  VDBLanguageContext_interpreted* context = GetLinkContext(link)->GetContext_interpreted();
  ChampVar value;
  uint32_t stamp = 0;
  EXPECT_TRUE(context->GetVariables(0, 0)->GetValue(context->GetCollator(), kelp::VString(name), &value, nullptr,
                                                    nullptr, &stamp))
      << name;
  return stamp;
}

// A fast assignment raises the stamp of a free local when its value changes, and of a declared one
// every time, as the general assignment does: what watches a variable sees the change.
TEST(FastLines, AssignmentRaisesTheStamp) {
  VLanguageHarness harness;
  std::vector<uint32_t> free, declared;
  harness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link* link) {
    free.push_back(LocalStamp(link, "x"));
    declared.push_back(LocalStamp(link, "k"));
  });
  ASSERT_TRUE(harness.AddMethods(
      "=== Case\nDeclare longint($k;$one)\n$x:=1\n$k:=1\n$one:=1\nTest none\n$x:=$x+1\n$k:=$k+$one\nTest none\n"
      "$x:=$x+0\n$k:=$k*$one\nTest none\n"));
  const uint64_t before = VFastLine::CountOnThisThread();
  EXPECT_EQ(harness.Run("Case"), 0);
  EXPECT_GE(VFastLine::CountOnThisThread() - before, 4u);
  ASSERT_EQ(free.size(), 3u);
  ASSERT_EQ(declared.size(), 3u);
  EXPECT_GT(free[1], free[0]);
  EXPECT_EQ(free[2], free[1]);  // the same value again: no change to see
  EXPECT_GT(declared[1], declared[0]);
  EXPECT_GT(declared[2], declared[1]);
}

// A local removed from the method's table between two turns (as a form's variables are) is not read
// from where its slot kept it: the fast line finds it again, and the general way makes it anew.
TEST(FastLines, LocalRemovedBetweenTurnsIsFoundAgain) {
  VLanguageHarness harness;
  int removals = 0;
  harness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link* link) {
    VDBLanguageContext_interpreted* context = GetLinkContext(link)->GetContext_interpreted();
    VQ7Variables* locals = context->GetVariables(0, 0);
    const uint32_t count = locals->GetRemovalCount();
    locals->RemoveVariablesWithPrefix(context->GetCollator(), kelp::VString("gone"));
    removals += locals->GetRemovalCount() != count;
  });
  ASSERT_TRUE(harness.AddMethods(
      "=== Case\n$gone:=1\n$s:=0\nFor ($i;1;3)\n$s:=$s+$gone\nTest none\n$gone:=$i*10\nEnd for\n$0:=$s\n"));
  const uint64_t before = VFastLine::CountOnThisThread();
  EXPECT_EQ(harness.Run("Case"), 0);
  EXPECT_GT(VFastLine::CountOnThisThread() - before, 0u);
  EXPECT_EQ(harness.ErrorsText(), "none");
  EXPECT_EQ(harness.Result(), "31r");
  EXPECT_EQ(removals, 3);
}

// The process a run stands in, asked between the turns of a loop: once the running method's local i
// reaches a value, it removes the local gone (as a form's variables are removed) before the next turn.
class RemoverBetweenTurns : public VStandInProcess {
 public:
  explicit RemoverBetweenTurns(VDBLanguageContext* context, double at) : fAt(at) {
    fContext = context;
    fRequests.store(1, std::memory_order_release);
  }
  int fRemovals = 0;

 protected:
  void ServeRequests() override {
    VDBLanguageContext_interpreted* context = fContext->GetContext_interpreted();
    VQ7Variables* locals = context ? context->GetVariables(0, 0) : nullptr;
    ChampVar value;
    if (fRemovals > 0 || !locals ||
        !locals->GetValue(context->GetCollator(), kelp::VString("i"), &value, nullptr, nullptr, nullptr) ||
        value.kind != kCV_Real || CVGet<double>(value, kCVOff_Payload) != fAt)
      return;
    const uint32_t count = locals->GetRemovalCount();
    locals->RemoveVariablesWithPrefix(context->GetCollator(), kelp::VString("gone"));
    fRemovals += locals->GetRemovalCount() != count;
  }

 private:
  double fAt;
};

// The lines of a fast loop's turn share the variables they found: a local removed between two turns
// is not read from where an earlier turn found it, but found again (here: made anew by the general
// way).
TEST(FastLines, LocalRemovedBetweenFastTurnsIsFoundAgain) {
  struct Loop {
    const char* name;
    const char* method;
  };
  const Loop loops[] = {
      {"While", "=== Case\n$gone:=0\n$s:=0\n$i:=0\nWhile ($i<4)\n$i:=$i+1\n$gone:=$i*10\n$s:=$s+$gone\nEnd while\n$0:=$s\n"},
      {"Repeat", "=== Case\n$gone:=0\n$s:=0\n$i:=0\nRepeat\n$i:=$i+1\n$gone:=$i*10\n$s:=$s+$gone\nUntil ($i>=4)\n$0:=$s\n"},
      {"For", "=== Case\n$gone:=0\n$s:=0\nFor ($i;1;4)\n$gone:=$i*10\n$s:=$s+$gone\nEnd for\n$0:=$s\n"},
  };
  for (const Loop& loop : loops) {
    VLanguageHarness harness;
    ASSERT_TRUE(harness.AddMethods(loop.method)) << loop.name;
    // Turns 1 and 2 run before the removal; the first ones run fast from the loop's end line.
    RemoverBetweenTurns remover(harness.GetContext(), 3);
    harness.GetContext()->SetQ7Task(&remover);
    const uint64_t before = VFastLine::CountOnThisThread();
    EXPECT_EQ(harness.Run("Case"), 0) << loop.name;
    harness.GetContext()->SetQ7Task(nullptr);
    EXPECT_GT(VFastLine::CountOnThisThread() - before, 4u) << loop.name;
    EXPECT_EQ(harness.ErrorsText(), "none") << loop.name;
    EXPECT_EQ(harness.Result(), "100r") << loop.name;
    EXPECT_EQ(remover.fRemovals, 1) << loop.name;
  }
}

}  // namespace
