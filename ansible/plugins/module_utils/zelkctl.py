# -*- coding: utf-8 -*-
# What the korva.zelk modules share: finding zelkctl, running it with --json and an
# argument list (never through a shell), reading its events, and turning its
# results into module results.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import tempfile

# The JSON schema of zelkctl's output that these modules read.
SCHEMA = 1

# zelkctl's exit codes.
EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERNAL = 3
EXIT_NOTHING_TO_DO = 4
EXIT_INTERRUPTED = 130

# The product code of a Zelk network controller.
ZELK_PRODUCT = 'QXTRPMLV0815'

# What a failed device's stable error code means, in the words of zelkctl's JSON
# documentation. An unknown code reads as an internal error.
CODE_TEXTS = {
    'connect-refused': 'refused the connection, nothing listens on its port',
    'connect-timeout': 'did not answer the connection attempt in time',
    'unreachable': 'is unreachable, no route to its address',
    'connection-lost': 'closed the connection, or it broke, during the job',
    'device-refused': 'answered but refused the request',
    'unlock-failed': 'did not accept the unlock',
    'bad-reply': 'sent something the job could not understand',
    'file-error': 'could not be sent the file: it could not be read',
    'extraction-failed': 'could not be sent the package: an entry could not be extracted',
    'peripheral-unsupported': 'runs firmware before 3.8.0, which cannot load peripherals',
    'peripheral-failed': 'reported that loading the peripheral failed',
    'peripheral-timeout': 'did not report the peripheral\'s result in time',
    'not-back-after-restart': 'did not come back after the restart',
    'version-mismatch': 'came back with another firmware version than expected',
    'timeout': 'took longer than the job timeout',
    'cancelled': 'was cancelled',
    'connect-failed': 'could not be connected to',
    'failed': 'failed',
    'internal': 'failed with an unexpected error inside zelkctl',
}

# Options every module takes.
COMMON_ARGS = dict(
    zelkctl=dict(type='path'),
)

# Options of the commands that work on several devices.
BATCH_ARGS = dict(
    devices=dict(type='list', elements='str'),
    targets=dict(type='path'),
    parallel=dict(type='int'),
    retries=dict(type='int'),
    job_timeout=dict(type='int'),
    report=dict(type='path'),
)


def zelkctl_path(module):
    """The zelkctl program: the zelkctl option, or zelkctl on the PATH."""
    path = module.params.get('zelkctl')
    if path:
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            module.fail_json(msg='zelkctl {0!r} is not an executable file'.format(path))
        return path
    return module.get_bin_path('zelkctl', required=True)


def absolute(path):
    """A file argument that zelkctl never takes for an option."""
    return os.path.abspath(path)


def device_args(module):
    """The devices as zelkctl arguments: --ip=A for each, --targets=FILE."""
    args = []
    for address in module.params.get('devices') or []:
        args.append('--ip=' + address)
    if module.params.get('targets'):
        args.append('--targets=' + absolute(module.params['targets']))
    return args


def batch_args(module):
    """--parallel, --retries and --job-timeout as given."""
    args = []
    for option, name in (('--parallel', 'parallel'), ('--retries', 'retries'), ('--job-timeout', 'job_timeout')):
        value = module.params.get(name)
        if value is not None:
            args.append('{0}={1}'.format(option, value))
    return args


def no_devices_given(module):
    """devices: [] with no targets: asked for nothing."""
    return module.params.get('devices') is not None and not module.params['devices'] and not module.params.get('targets')


def check_report_path(module, path):
    """A report's name chooses its format; its folder must exist for a real run."""
    ext = os.path.splitext(path)[1].lower()
    if ext not in ('.csv', '.json', '.html'):
        module.fail_json(msg='report {0!r}: name it .csv, .json or .html (the extension chooses the format)'.format(path))
    if module.check_mode:
        return
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        module.fail_json(msg='report {0!r}: the folder {1!r} does not exist'.format(path, folder))


def report_scratch(path):
    """A new file beside the report, of the same format, for zelkctl to write."""
    folder = os.path.dirname(os.path.abspath(path))
    handle, scratch = tempfile.mkstemp(prefix='.zelk-report-', suffix=os.path.splitext(path)[1].lower(), dir=folder)
    os.close(handle)
    return scratch


class Run(object):
    """One zelkctl run: its exit code, its JSON output and its standard error."""

    def __init__(self, argv, rc, stdout, stderr):
        self.argv = argv
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.events = []
        self.document = None
        self.bad_line = None

    def parse_events(self):
        for line in self.stdout.splitlines():
            if not line.strip():
                continue
            try:
                event = json.loads(line)
            except ValueError:
                self.bad_line = line
                return
            if isinstance(event, dict):
                self.events.append(event)

    def parse_document(self):
        text = self.stdout.strip()
        if not text:
            return
        try:
            self.document = json.loads(text)
        except ValueError:
            self.bad_line = text.splitlines()[0]

    def of(self, kind):
        return [e for e in self.events if e.get('event') == kind]

    def result(self):
        """The final result event, or None when zelkctl ended without one."""
        results = self.of('result')
        return results[-1] if results else None

    def problem(self):
        """Why zelkctl's output cannot be read, or None."""
        if self.bad_line is not None:
            return 'zelkctl wrote a line that is not JSON: {0!r}'.format(self.bad_line[:200])
        schemas = set()
        for item in self.events + ([self.document] if isinstance(self.document, dict) else []):
            if 'schema' in item:
                schemas.add(item['schema'])
        unknown = [s for s in schemas if s != SCHEMA]
        if unknown:
            return 'zelkctl writes JSON schema {0}; this collection reads schema {1}: use a matching version'.format(
                unknown[0], SCHEMA)
        return None

    def stderr_text(self):
        return self.stderr.strip()


def run_zelkctl(module, args, document=False):
    """Runs zelkctl with args (a list: no shell, no expansion of $ or ~ in the
    arguments). Fails the module when zelkctl could not be run or its output is
    not zelkctl's JSON."""
    argv = [zelkctl_path(module)] + args
    rc, stdout, stderr = module.run_command(argv, check_rc=False, expand_user_and_vars=False,
                                            environ_update={'NO_COLOR': '1'})
    run = Run(argv, rc, stdout, stderr)
    if document:
        run.parse_document()
    else:
        run.parse_events()
    problem = run.problem()
    if problem:
        module.fail_json(msg=problem, cmd=argv, rc=rc, stderr=stderr)
    if rc in (EXIT_USAGE, EXIT_INTERNAL, EXIT_INTERRUPTED):
        what = {EXIT_USAGE: 'refused the command line', EXIT_INTERNAL: 'failed with an internal error',
                EXIT_INTERRUPTED: 'was interrupted'}[rc]
        module.fail_json(msg='zelkctl {0}: {1}'.format(what, run.stderr_text() or '(nothing on stderr)'),
                         cmd=argv, rc=rc, stderr=stderr)
    return run


def fail_without_result(module, run):
    """zelkctl ended before any device was worked on (an unreadable file, say)."""
    module.fail_json(msg='zelkctl ended with exit code {0} before working on the devices: {1}'.format(
        run.rc, run.stderr_text() or '(nothing on stderr)'), cmd=run.argv, rc=run.rc, stderr=run.stderr)


def device_summary(device):
    """One device of a result event, in the modules' own names."""
    out = dict(
        address=device.get('ip', ''),
        result=device.get('result', ''),
        name=device.get('name', ''),
        mac=device.get('mac', ''),
        product=device.get('productCode', ''),
        serial=device.get('serialNumber', ''),
        version_before=device.get('versionBefore', ''),
        version_after=device.get('versionAfter', ''),
        activated=bool(device.get('activated', False)),
        seconds=device.get('seconds'),
        attempts=device.get('attempts'),
    )
    if 'code' in device:
        out['code'] = device['code']
    if 'error' in device:
        out['error'] = device['error']
    if 'reason' in device:
        out['reason'] = device['reason']
    return out


def failure_line(device):
    """A failed device in plain words: what happened, its code, zelkctl's error."""
    code = device.get('code') or 'internal'
    text = CODE_TEXTS.get(code, CODE_TEXTS['internal'])
    line = '{0} {1}'.format(device.get('address') or device.get('ip'), text)
    if code != 'failed':
        line += ' ({0})'.format(code)
    error = (device.get('error') or '').strip()
    if error:
        line += ': ' + ' | '.join(part.strip() for part in error.splitlines() if part.strip())
    return line


def plans_by_device(run):
    """The --dry-run plan events, by device address."""
    plans = {}
    for event in run.of('plan'):
        plan = dict((k, v) for k, v in event.items() if k not in ('schema', 'event'))
        plans[event.get('ip', '')] = plan
    return plans


def source_warnings(module, run, devices_only=False):
    """zelkctl's warnings as module warnings (only those about a device, when the
    source's were given already); returns them as data too."""
    warnings = []
    for event in run.of('warning'):
        if devices_only and not event.get('ip'):
            continue
        text = event.get('text', '')
        where = event.get('ip')
        module.warn('{0}{1} ({2})'.format(where + ': ' if where else '', text, event.get('code', '')))
        warnings.append(dict(code=event.get('code', ''), text=text, address=where or ''))
    return warnings


def address_key(address):
    try:
        return tuple(int(part) for part in address.split('.'))
    except ValueError:
        return (address,)


def inventory_row(device):
    """A device of `zelkctl inventory --json`, in the modules' own names."""
    row = dict(
        address=device.get('ip', ''),
        mac=device.get('mac', ''),
        name=device.get('name', ''),
        product=device.get('productCode', ''),
        firmware=device.get('firmwareVersion', ''),
        serial=device.get('serialNumber', ''),
        ok=bool(device.get('ok', False)),
    )
    if not row['ok']:
        row['code'] = device.get('code') or 'internal'
        row['error'] = device.get('error', '')
    return row


def read_inventory(module, devices=None, targets=None, search_to=None, all_products=False, parallel=None,
                   job_timeout=None):
    """Reads the devices given (or those a discovery search finds when none is
    given) with `zelkctl inventory --json`. Returns (rows, warnings): rows in
    address order, warnings as zelkctl's {code, text}. Reads only: no device is
    changed."""
    args = ['inventory', '--json']
    for address in devices or []:
        args.append('--ip=' + address)
    if targets:
        args.append('--targets=' + absolute(targets))
    for address in search_to or []:
        args.append('--to=' + address)
    if all_products:
        args.append('--all-products')
    if parallel is not None:
        args.append('--parallel={0}'.format(parallel))
    if job_timeout is not None:
        args.append('--job-timeout={0}'.format(job_timeout))
    run = run_zelkctl(module, args, document=True)
    doc = run.document
    if not isinstance(doc, dict) or not isinstance(doc.get('devices'), list):
        # The search itself failed: zelkctl says why on stderr.
        module.fail_json(msg='zelkctl inventory found no devices: {0}'.format(
            run.stderr_text() or 'exit code {0}'.format(run.rc)), cmd=run.argv, rc=run.rc, stderr=run.stderr)
    rows = [inventory_row(d) for d in doc['devices'] if isinstance(d, dict)]
    warnings = [dict(code=w.get('code', ''), text=w.get('text', '')) for w in doc.get('warnings') or []
                if isinstance(w, dict)]
    return rows, warnings


# The phases from which on a device may have been changed.
CHANGING_PHASES = ('sending', 'sent', 'activating', 'waiting', 'verifying', 'loading', 'polling', 'resetting')


def touched_devices(run):
    """The devices that were sent a file, or reached a phase that changes them."""
    touched = set(e.get('ip') for e in run.of('file'))
    touched.update(e.get('ip') for e in run.of('phase') if e.get('phase') in CHANGING_PHASES)
    return touched


def run_device_command(module, args, what_failed):
    """Runs a device command (pload, lcd, reset) that is never idempotent: in check
    mode with --dry-run (nothing is sent; reports changed for every device), else
    for real, failing the task for the devices that failed. args: the command and
    its own options; the devices, the batch options and --report are added here."""
    p = module.params
    args = list(args) + ['--json'] + device_args(module) + batch_args(module)
    if p.get('report'):
        check_report_path(module, p['report'])
    if module.check_mode:
        run = run_zelkctl(module, args + ['--dry-run'])
        plans = plans_by_device(run)
        if run.rc != EXIT_OK or not plans:
            fail_without_result(module, run)
        source_warnings(module, run)
        devices = sorted(plans, key=address_key)
        module.exit_json(changed=bool(devices), changed_devices=devices, plans=plans,
                         devices=[dict(address=a, result='would-run', changed=True) for a in devices])

    scratch = None
    if p.get('report'):
        scratch = report_scratch(p['report'])
        module.add_cleanup_file(scratch)
        args.append('--report=' + scratch)
    run = run_zelkctl(module, args)
    result = run.result()
    if result is None:
        fail_without_result(module, run)
    source_warnings(module, run)
    touched = touched_devices(run)
    out = []
    for device in result.get('devices') or []:
        d = device_summary(device)
        if d['result'] != 'ok':
            d.setdefault('code', 'cancelled' if d['result'] == 'cancelled' else 'internal')
            d['result'] = 'failed'
        # A failed device may still have been changed: a file stored, a load or a
        # reset asked for.
        d['changed'] = d['result'] == 'ok' or d['address'] in touched
        out.append(d)
    out.sort(key=lambda d: address_key(d['address']))
    extra = dict(devices=out, changed_devices=[d['address'] for d in out if d['changed']])
    if scratch:
        if run.of('report'):
            module.atomic_move(scratch, os.path.abspath(p['report']))
            extra['report'] = p['report']
        else:
            module.warn('zelkctl did not write the report {0}: {1}'.format(p['report'], run.stderr_text()))
    targets = run.of('failed-targets')
    if targets:
        extra['failed_targets'] = targets[-1].get('file', '')
    failed = [d for d in out if d['result'] == 'failed']
    changed = bool(extra['changed_devices'])
    if failed:
        module.fail_json(msg='{0} of {1} devices {2}: {3}'.format(
            len(failed), len(out), what_failed, '; '.join(failure_line(d) for d in failed)), changed=changed, **extra)
    module.exit_json(changed=changed, **extra)
