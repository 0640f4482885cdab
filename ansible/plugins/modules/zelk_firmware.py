#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: zelk_firmware
short_description: Bring KORVA Zelk devices to a firmware version, verified
description:
  - Brings the devices given, or every device of a product that a discovery
    search finds, to a firmware package and the version it installs, with
    C(zelkctl update --json).
  - Devices already at C(version) are left alone (C(changed=false)). The others
    are sent the package and asked to activate it; the module then waits for each
    to answer again and reads its version. A device that does not come back, or
    comes back with another version than C(version), fails the task, with the
    device, what happened and zelkctl's error in the message.
  - In check mode the devices' versions are read (nothing is sent) and the package
    is checked with C(zelkctl update --dry-run); the task reports what would change.
  - With C(--diff), each device's version before and after is shown.
version_added: 1.0.0
author: KORVA Zelk Loader team
options:
  devices:
    description:
      - The devices' IPv4 addresses.
      - An empty list (and no C(targets)) does nothing; leave C(devices) and
        C(targets) out to search for the devices instead.
    type: list
    elements: str
  search_to:
    description:
      - When neither C(devices) nor C(targets) is given, every device of
        C(product) that answers a discovery search is updated. The search sends to
        these addresses (for example the site network's broadcast address); without
        them, to every adapter's broadcast address.
    type: list
    elements: str
  product:
    description:
      - The product code of the devices a search picks.
    type: str
    default: QXTRPMLV0815
  package:
    description:
      - The firmware file or ZIP package, on the site PC.
      - Give C(package) or C(embedded).
    type: path
  embedded:
    description:
      - The name of a package embedded in a program on the site PC (see
        C(zelkctl embedded list)).
    type: str
  exe:
    description:
      - The program holding the embedded package; by default zelkctl's own choice
        (zelk-loader beside zelkctl, or zelkctl itself).
      - Only with C(embedded).
    type: path
  version:
    description:
      - The firmware version the package installs. Devices at this version are
        left alone; an updated device must come back with it.
    type: str
    required: true
  verify_timeout:
    description:
      - How long to wait, in seconds (1 to 3600), for a device to answer again after
        its restart.
    type: int
    default: 60
  report:
    description:
      - The hand-over report on the site PC; its extension (C(.csv), C(.json),
        C(.html)) chooses the format.
      - It is written when the run worked on a device, or when it does not exist
        yet. A run that left every device alone keeps an existing report as it is,
        so the record of the run that did the work stays.
    type: path
  retries:
    description:
      - Try a device again, up to this many times (0 to 10), when its connection
        failed or dropped; never once it was asked to activate the new firmware.
    type: int
extends_documentation_fragment:
  - korva.zelk.zelkctl
  - korva.zelk.zelkctl.batch
attributes:
  check_mode:
    support: full
    description: Reads the versions, checks the package with C(--dry-run); sends nothing.
  diff_mode:
    support: full
    description: Each device's firmware version before and after.
notes:
  - Idempotent as far as the devices report their version. A device that already
    runs C(version) is never sent the package again.
  - When some devices fail, zelkctl lists them in a targets file (returned as
    C(failed_targets)) under C($XDG_STATE_HOME/zelkctl) on the site PC.
seealso:
  - module: korva.zelk.zelk_inventory
'''

EXAMPLES = r'''
- name: Bring two devices to 3.9.0 from a package on the site PC
  korva.zelk.zelk_firmware:
    devices:
      - 192.168.10.21
      - 192.168.10.22
    package: /srv/firmware/zelk-3.9.0.zip
    version: 3.9.0
    report: /srv/site/handover-3.9.0.html

- name: Every Zelk the search finds, from the package embedded in zelk-loader
  korva.zelk.zelk_firmware:
    search_to:
      - 192.168.10.255
    embedded: Zelk 3.9.0
    version: 3.9.0
    retries: 2
  register: update

- name: The devices that were updated
  ansible.builtin.debug:
    msg: "{{ update.changed_devices }}"
'''

RETURN = r'''
devices:
  description: One entry a device, in address order.
  returned: always
  type: list
  elements: dict
  contains:
    address:
      description: The device's IPv4 address.
      type: str
    name:
      description: Its name, when it answered.
      type: str
    mac:
      description: Its MAC address, when it answered.
      type: str
    serial:
      description: Its serial number, when it answered.
      type: str
    version_before:
      description: The version read before the job; empty when not read.
      type: str
      sample: 3.8.0
    version_after:
      description: >-
        The version read after the restart; for a device left alone, its
        version; in check mode, the version it would get.
      type: str
      sample: 3.9.0
    result:
      description: >-
        C(updated), C(unchanged) (already at the version), C(failed) (the
        reason in C(code) and C(error)); in check mode C(would-update) or
        C(unchanged).
      type: str
    changed:
      description: Whether the device was (or would be) changed.
      type: bool
    code:
      description: For a failed device, zelkctl's stable error code.
      type: str
      returned: when result is failed
      sample: not-back-after-restart
    error:
      description: For a failed device, what happened.
      type: str
      returned: when result is failed
changed_devices:
  description: The addresses of the devices that were (or would be) changed.
  returned: always
  type: list
  elements: str
report:
  description: The hand-over report's path on the site PC, when one was asked for.
  returned: when report is given and not in check mode
  type: str
failed_targets:
  description: The targets file zelkctl wrote listing the devices to try again.
  returned: when devices failed that may be tried again
  type: str
plans:
  description: In check mode, what each device would be sent (zelkctl's plan).
  returned: in check mode, for the devices that would change
  type: dict
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.korva.zelk.plugins.module_utils.zelkctl import (
    COMMON_ARGS, EXIT_NOTHING_TO_DO, ZELK_PRODUCT, address_key, batch_args, check_report_path, device_args,
    device_summary, fail_without_result, failure_line, no_devices_given, plans_by_device, read_inventory,
    report_scratch, run_zelkctl, source_warnings, touched_devices)


def source_args(module):
    p = module.params
    if p['embedded'] is not None:
        args = ['--embedded=' + p['embedded']]
        if p['exe']:
            args.append('--exe=' + os.path.abspath(p['exe']))
        return args
    return [os.path.abspath(p['package'])]


def version_diff(devices):
    """The versions before and after, one line a device, for --diff."""
    def lines(key):
        return ''.join('{0}: {1}\n'.format(' '.join(w for w in (d['address'], d.get('name')) if w),
                                            d.get(key) or '(unknown)') for d in devices)
    return dict(before=lines('version_before'), after=lines('version_after'),
                before_header='firmware before', after_header='firmware after')


def fail_devices(module, what, failed, **result):
    module.fail_json(msg='{0} of {1} devices {2}: {3}'.format(
        len(failed), len(result.get('devices', [])), what, '; '.join(failure_line(d) for d in failed)), **result)


def plan_package(module, targets, **result):
    """zelkctl's plan for the devices (--dry-run: none is contacted); refuses a
    package that would not be activated, before anything is sent."""
    run = run_zelkctl(module, ['update', '--json', '--dry-run'] + targets + source_args(module))
    plans = plans_by_device(run)
    if run.rc != 0 or not plans:
        fail_without_result(module, run)
    source_warnings(module, run)
    inactive = sorted((a for a, plan in plans.items() if not plan.get('activation')), key=address_key)
    if inactive:
        module.fail_json(msg='the package holds no main firmware image: {0} would be sent its files but not '
                             'activated, and would stay at their version'.format(', '.join(inactive)),
                         plans=plans, **result)
    return plans


def check_run(module, devices, rows):
    """Check mode: the versions are read, the package is planned, nothing is sent."""
    p = module.params
    if rows is None:
        rows, _ = read_inventory(module, devices=p['devices'], targets=p['targets'], parallel=p['parallel'],
                                 job_timeout=p['job_timeout'])
    rows.sort(key=lambda r: address_key(r['address']))
    out = []
    for r in rows:
        d = dict(address=r['address'], name=r['name'], mac=r['mac'], serial=r['serial'], product=r['product'],
                 version_before=r['firmware'])
        if not r['ok']:
            d.update(result='failed', changed=False, code=r['code'], error=r['error'], version_after='')
        elif r['firmware'] == p['version']:
            d.update(result='unchanged', changed=False, version_after=r['firmware'])
        else:
            d.update(result='would-update', changed=True, version_after=p['version'])
        out.append(d)
    failed = [d for d in out if d['result'] == 'failed']
    if failed:
        fail_devices(module, 'did not answer, so their update cannot be planned', failed, devices=out,
                     changed_devices=[])

    need = [d['address'] for d in out if d['changed']]
    plans = plan_package(module, ['--ip=' + a for a in need], devices=out) if need else {}
    changed = bool(need) or bool(p['report'] and not os.path.exists(p['report']))
    module.exit_json(changed=changed, devices=out, changed_devices=need, plans=plans, diff=version_diff(out))


def real_run(module, devices):
    p = module.params
    args = ['update', '--json', '--skip-if-version=' + p['version'], '--expect-version=' + p['version'],
            '--verify-timeout={0}'.format(p['verify_timeout'])]
    targets = ['--ip=' + a for a in devices] if devices is not None else device_args(module)
    # A package that would not be activated is refused before any device gets it.
    plan_package(module, targets, devices=[], changed_devices=[])
    args += targets + batch_args(module) + source_args(module)
    scratch = None
    if p['report']:
        scratch = report_scratch(p['report'])
        module.add_cleanup_file(scratch)
        args.append('--report=' + scratch)
    run = run_zelkctl(module, args)
    result = run.result()
    if result is None:
        fail_without_result(module, run)
    source_warnings(module, run, devices_only=True)

    touched = touched_devices(run)
    out = []
    for device in result.get('devices') or []:
        d = device_summary(device)
        outcome = d.pop('result')
        if outcome == 'skipped':
            d.update(result='unchanged', changed=False, version_after=d['version_before'])
        elif outcome == 'ok' and d['activated'] and d['version_after'] == p['version']:
            d.update(result='updated', changed=True)
        elif outcome == 'ok':
            # Sent, but not activated: the package has no main firmware image.
            d.update(result='failed', changed=True, code='failed',
                     error='received the package but was not asked to activate it: the package holds no main '
                           'firmware image, so the device stays at {0}'.format(d['version_before'] or 'its version'))
        else:
            d.update(result='failed', changed=d['activated'] or d['address'] in touched)
            d.setdefault('code', 'cancelled' if outcome == 'cancelled' else 'internal')
        out.append(d)
    out.sort(key=lambda d: address_key(d['address']))
    changed_devices = [d['address'] for d in out if d['changed']]
    changed = bool(changed_devices)

    extra = dict(devices=out, changed_devices=changed_devices, diff=version_diff(out))
    if p['report']:
        written = bool(run.of('report'))
        worked = run.rc != EXIT_NOTHING_TO_DO
        if written and (worked or not os.path.exists(p['report'])):
            module.atomic_move(scratch, os.path.abspath(p['report']))
            changed = True
        elif not written:
            module.warn('zelkctl did not write the report {0}: {1}'.format(p['report'], run.stderr_text()))
        extra['report'] = p['report']
    targets = run.of('failed-targets')
    if targets:
        extra['failed_targets'] = targets[-1].get('file', '')

    failed = [d for d in out if d['result'] == 'failed']
    if failed:
        fail_devices(module, 'did not reach {0}'.format(p['version']), failed, changed=changed, **extra)
    module.exit_json(changed=changed, **extra)


def main():
    argument_spec = dict(
        devices=dict(type='list', elements='str'),
        targets=dict(type='path'),
        search_to=dict(type='list', elements='str'),
        product=dict(type='str', default=ZELK_PRODUCT),
        package=dict(type='path'),
        embedded=dict(type='str'),
        exe=dict(type='path'),
        version=dict(type='str', required=True),
        verify_timeout=dict(type='int', default=60),
        report=dict(type='path'),
        parallel=dict(type='int'),
        retries=dict(type='int'),
        job_timeout=dict(type='int'),
    )
    argument_spec.update(COMMON_ARGS)
    module = AnsibleModule(
        argument_spec=argument_spec,
        supports_check_mode=True,
        mutually_exclusive=[('package', 'embedded'), ('devices', 'search_to'), ('targets', 'search_to')],
        required_one_of=[('package', 'embedded')],
        required_by=dict(exe='embedded'),
    )
    p = module.params
    if not p['version'].strip():
        module.fail_json(msg='version must not be empty')
    if not 1 <= p['verify_timeout'] <= 3600:
        module.fail_json(msg='verify_timeout takes whole seconds from 1 to 3600')
    if p['report']:
        check_report_path(module, p['report'])
    if no_devices_given(module):
        module.warn('no devices given: nothing to do')
        module.exit_json(changed=False, devices=[], changed_devices=[])

    devices = None
    rows = None
    if p['devices'] is None and not p['targets']:
        found, warnings = read_inventory(module, search_to=p['search_to'], all_products=p['product'] != ZELK_PRODUCT,
                                         parallel=p['parallel'], job_timeout=p['job_timeout'])
        for w in warnings:
            if w['code'] != 'other-product':
                module.warn('{0} ({1})'.format(w['text'], w['code']))
        rows = [r for r in found if r['product'] == p['product'] or not r['ok']]
        devices = [r['address'] for r in rows]
        if not devices:
            module.warn('no device of product {0} answered the search: nothing to do'.format(p['product']))
            module.exit_json(changed=False, devices=[], changed_devices=[])

    if module.check_mode:
        check_run(module, devices, rows)
    real_run(module, devices)


if __name__ == '__main__':
    main()
