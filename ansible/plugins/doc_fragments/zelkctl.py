# -*- coding: utf-8 -*-
# The options the korva.zelk modules share.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):

    # The zelkctl program every module runs.
    DOCUMENTATION = r'''
options:
  zelkctl:
    description: The zelkctl program; by default C(zelkctl) on the PATH.
    type: path
'''

    # A run over many devices (firmware update, peripheral load, factory reset).
    BATCH = r'''
options:
  targets:
    description:
      - A targets file on the site PC, one address a line, or the JSON that
        C(zelkctl inventory --json) writes.
    type: path
  parallel:
    description: Devices worked on at the same time (zelkctl's default is 8).
    type: int
  job_timeout:
    description: Fail a device whose job runs longer than this many seconds.
    type: int
'''
