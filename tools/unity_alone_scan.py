#!/usr/bin/env python3
"""Lists the library units a unity build should compile alone (cmake/unity.cmake's
CORVANE_UNITY_ALONE): a unit whose anonymous-namespace functions, types or constants share a name
with those of a unit at most WINDOW places before it in the sorted source list, where the two may
fall in one batch. Usage: tools/unity_alone_scan.py [REPO [WINDOW]]. A heuristic over the text:
when a unity build still fails on a redefinition, add the unit it names to the list by hand."""
import re,os,collections,sys
root_dir=sys.argv[1] if len(sys.argv)>1 else '.'
os.chdir(root_dir)
files=[]
for root,_,fs in os.walk('src'):
    for f in fs:
        p=os.path.join(root,f)
        if p.endswith('.cpp') and '/launcher/' not in p and '/programs/' not in p: files.append(p)
files.sort()
names={}
for p in files:
    txt=open(p,errors='replace').read()
    s=set()
    for m in re.finditer(r'\nnamespace \{\n(.*?)\n\}  // namespace', txt, re.S):
        body=m.group(1)
        for d in re.finditer(r'^(?:static |inline |constexpr |template <[^>]*> )*[A-Za-z_][\w:<>,\*& ]*?[\s\*&]([A-Za-z_]\w*)\s*\(', body, re.M): s.add(d.group(1))
        for d in re.finditer(r'^(?:const |constexpr |static )*(?:struct|class|using|enum class|enum)\s+([A-Za-z_]\w*)', body, re.M): s.add('T:'+d.group(1))
        for d in re.finditer(r'^(?:static )?(?:const|constexpr) [\w:<>, ]+ (k\w+)', body, re.M): s.add('V:'+d.group(1))
    names[p]=s-{'if','for','while','switch','return'}
W=int(sys.argv[2]) if len(sys.argv)>2 else 12
alone=set()
kept=[]
for p in files:
    clash=False
    for q in kept[-W:]:
        if names[p] & names[q]: clash=True; break
    if clash: alone.add(p)
    else: kept.append(p)
for p in sorted(alone): print(p[2:] if p.startswith('./') else p)
