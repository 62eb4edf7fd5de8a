#!/usr/bin/env python3
"""Runs every template in lang/ against its image, the way the service does.

For each language a few programs (hello world, echo of standard input, and
language-specific cases) are turned into the run script the service builds
(prev_cmd, the cat here-document, the code, the delimiter, cmd, then the
input) and piped into the same `docker run` command line, with the extra
hardening flags --pids-limit=256 --cap-drop=ALL --security-opt=no-new-privileges
unless --plain is given. Output is compared exactly; times are printed.

    python3 images/check.py [--plain] [LANG...]

Exit status 0 when every case passed.
"""
import json
import os
import subprocess
import sys
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# lang -> list of (case name, code, input, expected stdout, regex captures)
# The regex captures stand in for what the service derives from the code with
# the template's rule when `file` has the regex form.
CASES = {
    "bash": [
        ("hello", 'echo "hello, world"', "", "hello, world\n", None),
        ("stdin", "read a b\necho $((a + b))\ncat", "2 3\nrest\n", "5\nrest\n", None),
        ("literal", "echo '$HOME `x` \\\\ EOF'", "", "$HOME `x` \\\\ EOF\n", None),
    ],
    "python": [
        ("hello", 'print("hello, world")', "", "hello, world\n", None),
        ("stdin", "import sys\nfor l in sys.stdin: print(l.strip().upper())",
         "ab\ncd", "AB\nCD\n", None),
        ("unicode", 'print("你好, wörld")', "", "你好, wörld\n", None),
    ],
    "c": [
        ("hello", '#include <stdio.h>\nint main(void){puts("hello, world");return 0;}',
         "", "hello, world\n", None),
        ("stdin", '#include <stdio.h>\n#include <math.h>\n'
         'int main(void){double x; while(scanf("%lf",&x)==1) printf("%.1f\\n", sqrt(x));}',
         "4 9\n16", "2.0\n3.0\n4.0\n", None),
    ],
    "cpp": [
        ("hello", '#include <iostream>\nint main(){std::cout<<"hello, world"<<std::endl;}',
         "", "hello, world\n", None),
        ("stdin", '#include <iostream>\n#include <string>\n#include <vector>\n#include <algorithm>\n'
         'int main(){std::vector<std::string> v; std::string s; while(std::cin>>s) v.push_back(s);'
         ' std::sort(v.begin(), v.end()); for(auto&x:v) std::cout<<x<<"\\n";}',
         "pear apple fig", "apple\nfig\npear\n", None),
        # The all-in-one header must compile within the memory and time limits.
        ("bits-header", '#include <bits/stdc++.h>\nusing namespace std;\n'
         'int main(){map<string,int> m; string s; while(cin>>s) m[s]++;'
         ' for(auto&[k,v]:m) cout<<k<<" "<<v<<"\\n";}', "b a b", "a 1\nb 2\n", None),
    ],
    "java": [
        ("hello", 'public class Main {\n  public static void main(String[] a) {\n'
         '    System.out.println("hello, world");\n  }\n}', "", "hello, world\n", ["Main"]),
        ("stdin", 'import java.util.Scanner;\npublic class Echo {\n  public static void main(String[] a) {\n'
         '    Scanner in = new Scanner(System.in);\n    while (in.hasNextLine()) System.out.println(in.nextLine());\n'
         '  }\n}', "one\ntwo", "one\ntwo\n", ["Echo"]),
        ("unicode-class", 'public class Größe {\n  public static void main(String[] a) {\n'
         '    System.out.println("größe " + Runtime.getRuntime().availableProcessors());\n  }\n}',
         "", "größe 1\n", ["Größe"]),
        ("threads", 'public class T {\n  public static void main(String[] a) throws Exception {\n'
         '    Thread[] t = new Thread[50];\n    for (int i = 0; i < t.length; i++) { t[i] = new Thread(() -> {}); t[i].start(); }\n'
         '    for (Thread x : t) x.join();\n    System.out.println("ok");\n  }\n}', "", "ok\n", ["T"]),
        # A 200 MB array has to fit in the heap the template allows.
        ("heap", 'public class Big {\n  public static void main(String[] a) {\n'
         '    int[] x = new int[50_000_000]; x[x.length - 1] = 7;\n'
         '    System.out.println(x[x.length - 1]);\n  }\n}', "", "7\n", ["Big"]),
    ],
    "javascript": [
        ("hello", 'console.log("hello, world")', "", "hello, world\n", None),
        ("stdin", "let d='';process.stdin.on('data',c=>d+=c);"
         "process.stdin.on('end',()=>console.log(d.trim().split(/\\s+/).map(Number).reduce((a,b)=>a+b,0)))",
         "1 2 3\n4", "10\n", None),
    ],
}


def build_script(tpl, code, caps):
    """The run script: prev_cmd, the here-document holding the code, cmd."""
    file = tpl["file"]
    prev = tpl.get("prev_cmd") or ""
    if file.startswith("regex::"):
        ext = file.split("::")[2]
        prev = "".join(f"cap{i}={c}\n" for i, c in enumerate(caps, 1)) + f"ext={ext}\n"
        file = "$cap1.$ext"
    delim = str(uuid.uuid4())
    return f"{prev}\ncat>{file}<<\\{delim}\n{code}\n{delim}\n{tpl['cmd']}"


def run(tpl, script, stdin, hardened):
    argv = ["docker", "run", f"--name={uuid.uuid4()}", "--rm", "--network=none",
            f"--memory={tpl['memory']}", "--cpus=1", "--memory-swap=-1",
            f"--cpuset-cpus={tpl['cpuset']}"]
    if hardened:
        argv += ["--pids-limit=256", "--cap-drop=ALL", "--security-opt=no-new-privileges"]
    argv += ["-i", tpl["image"], "/bin/bash"]
    t0 = time.monotonic()
    try:
        p = subprocess.run(argv, input=(script + "\n" + stdin).encode(),
                           capture_output=True, timeout=tpl["timeout"])
    except subprocess.TimeoutExpired:
        subprocess.run(["docker", "rm", "-f", argv[2][len("--name="):]], capture_output=True)
        return None, "", time.monotonic() - t0
    return (p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"),
            time.monotonic() - t0)


def main():
    args = sys.argv[1:]
    hardened = "--plain" not in args
    langs = [a for a in args if not a.startswith("--")] or list(CASES)
    failed = 0
    for lang in langs:
        with open(os.path.join(ROOT, "lang", f"{lang}.json"), encoding="utf-8") as f:
            tpl = json.load(f)
        for name, code, stdin, want, caps in CASES[lang]:
            out, err, secs = run(tpl, build_script(tpl, code, caps), stdin, hardened)
            ok = out == want
            failed += not ok
            print(f"{'ok  ' if ok else 'FAIL'} {lang:<10} {name:<14} {secs:5.2f}s"
                  f" (limit {tpl['timeout']}s)")
            if not ok:
                print(f"     stdout: {out!r}\n     expected: {want!r}\n     stderr: {err[-2000:]!r}")
            elif err:
                print(f"     stderr: {err[-500:]!r}")
    print("all passed" if not failed else f"{failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
