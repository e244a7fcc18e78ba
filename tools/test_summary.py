#!/usr/bin/python3
"""Counts the test cases of one workspace test run and prints "N passed, N failed".

Reads every JUnit XML file under the results folder. A rostest writes one file with a
case per test node and each test node writes a file of its own cases; catkin's summary
adds both. Here a node's cases are counted from its own file, and the rostest's case for
that node only when it failed (a crash, a time limit) or the node wrote no file.
With --sanitizer-reports DIR, every report file a sanitizer wrote into DIR counts as one
more failure, whichever program wrote it.
Exits 1 when anything failed, when the build failed, or when no test ran.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET


def cases_of(path):
    """Yields (name, outcome) for each test case of one result file."""
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        yield (os.path.basename(path), 'failed', 'unreadable result file: %s' % e)
        return
    suites = [root] if root.tag == 'testsuite' else root.iter('testsuite')
    for suite in suites:
        for case in suite.iter('testcase'):
            name = '%s.%s' % (case.get('classname', suite.get('name', '')), case.get('name', ''))
            if case.find('failure') is not None or case.find('error') is not None:
                node = case.find('failure') if case.find('failure') is not None else case.find('error')
                yield (name, 'failed', (node.get('message') or node.text or '').strip()[:300])
            elif case.find('skipped') is not None or case.get('status') == 'notrun':
                yield (name, 'skipped', '')
            else:
                yield (name, 'passed', '')


def sanitizer_reports(reports_dir):
    """Yields (name, first lines) for each report file in `reports_dir`."""
    for name in sorted(os.listdir(reports_dir)) if os.path.isdir(reports_dir) else []:
        path = os.path.join(reports_dir, name)
        with open(path, errors='replace') as f:
            # a line of '=' frames the report; "==PID==" begins its own lines
            lines = [re.sub(r'^==\d+==', '', l).strip() for l in f]
        yield path, ' | '.join([l for l in lines if l.strip('=')][:3])[:300]


def main():
    args = sys.argv[1:]
    reports_dir = None
    if '--sanitizer-reports' in args:
        at = args.index('--sanitizer-reports')
        reports_dir = args[at + 1]
        del args[at:at + 2]
    results_dir = args[0]
    build_failed = len(args) > 1 and args[1] != '0'
    files = []
    for dirpath, _, names in os.walk(results_dir):
        files += [os.path.join(dirpath, n) for n in names if n.endswith('.xml')]
    node_results = {os.path.basename(f)[len('rosunit-'):-len('.xml')]
                    for f in files if os.path.basename(f).startswith('rosunit-')}
    counts = {'passed': 0, 'failed': 0, 'skipped': 0}
    failures = []
    for f in sorted(files):
        wrapper = os.path.basename(f).startswith('rostest-')
        for name, outcome, message in cases_of(f):
            # a rostest file holds one case per test node; the node's own file holds its
            # cases, so the wrapper counts only when the node wrote nothing or it failed
            if wrapper and outcome != 'failed' and name.split('.')[-1][len('test'):] in node_results:
                continue
            counts[outcome] += 1
            if outcome == 'failed':
                failures.append('%s (%s): %s' % (name, os.path.relpath(f, results_dir), message))
    if reports_dir is not None:
        for path, text in sanitizer_reports(reports_dir):
            counts['failed'] += 1
            failures.append('sanitizer report %s: %s' % (path, text))
    for line in failures:
        print('FAILED ' + line)
    if build_failed:
        print('FAILED the workspace or its tests did not build')
        counts['failed'] += 1
    line = '%d passed, %d failed' % (counts['passed'], counts['failed'])
    if counts['skipped']:
        line += ', %d skipped' % counts['skipped']
    print(line)
    if counts['failed'] or build_failed or counts['passed'] == 0:
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
