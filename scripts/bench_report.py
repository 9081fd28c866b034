#!/usr/bin/env python3
"""Figures for scripts/bench.sh: the memory breakdown an encoder's settings
require, the per-family summary of pellix_bench, and the final table.

  bench_report.py breakdown W H OPTIONS CPU_CAPS
      prints key=value lines: frame sizes, frame counts and the bytes the
      settings require (OPTIONS is the options string the encoder writes into
      its stream, CPU_CAPS its "using cpu capabilities" line)
  bench_report.py primitives PELLIX_BENCH_OUTPUT[,MORE_RUNS...] OUT.csv [SLOTS.csv]
      summarises the installed member of every routine slot per family
      (and lists each slot's installed member in SLOTS.csv); with several
      runs of pellix_bench each time is the best of the runs
  bench_report.py speedlog PELLIX_LOG
      prints the figures of a run's log: frames, fps and kbps of the closing
      line, and the speed control's summary (avg_preset, buffer_min,
      buffer_max)
  bench_report.py cpb STREAM TRACE
      runs a model of the decoder's coded picture buffer over an Annex B
      stream with access-unit delimiters, from the access units' sizes and
      the rate, size and removal times read back from TRACE (FFmpeg's
      trace_headers log of the stream); prints the lowest and highest fill
      as fractions of the buffer and the count of underflows
  bench_report.py tools TOOLSDIR OUTDIR BDRATE_PY CLIPS PAIRS
      gathers the rate points TOOLSDIR/<clip>/<setting>/crf<value>/fig
      ("frames,bytes,kbps,psnr_y") of the clips (comma-separated) into
      OUTDIR/tools-points.csv, and the BD-rate of each comparison
      ("name:test:anchor", blank-separated) into OUTDIR/tools-bdrate.csv
  bench_report.py table OUTDIR
      reads the CSV files in OUTDIR, writes OUTDIR/bench.csv and
      OUTDIR/bench.txt and prints the table
"""
import csv
import math
import os
import re
import statistics
import sys


def fail(msg):
    sys.stderr.write('bench_report: %s\n' % msg)
    sys.exit(1)


# --- memory breakdown ------------------------------------------------------

def round_up(v, a):
    return (v + a - 1) // a * a


def plane_geometry(width, height, interlaced, caps):
    """Stride and plane sizes of the encoder's internal frames."""
    names = set(caps.split())
    align = 64 if 'Cache64' in names else 32 if 'Cache32' in names else 16
    w = round_up(width, 16)
    h = round_up(height, 32 if interlaced else 16)
    padv = 64 if interlaced else 32
    stride = round_up(w + 64, align)
    if stride % 1024 == 0:
        stride += align
    luma = stride * (h + 2 * padv)
    if luma % 1024 == 0:
        luma += 128
    chroma = stride * (h // 2 + padv)
    lstride = round_up(w // 2 + 64, align)
    if lstride % 2048 == 0:
        lstride += align
    lowres = lstride * (h // 2 + 64)
    if lowres % 1024 == 0:
        lowres += 128
    return {'align': align, 'width': w, 'height': h, 'stride': stride, 'luma_plane': luma,
            'chroma_plane': chroma, 'lowres_stride': lstride, 'lowres_plane': lowres}


def parse_options(text):
    opts = {}
    for tok in text.split():
        if '=' in tok:
            k, v = tok.split('=', 1)
            opts[k] = v
    for key in ('ref', 'subme', 'threads', 'bframes'):
        if key not in opts:
            fail('options string has no %s=' % key)
    return opts


def breakdown(width, height, options, caps):
    o = parse_options(options)
    num = lambda k, d=0: int(o.get(k, d))
    interlaced = o.get('interlaced', '0') not in ('0', 'fake')
    g = plane_geometry(width, height, interlaced, caps)
    mbs = (g['width'] // 16) * (g['height'] // 16)
    mb_rows = g['height'] // 16
    bframes = num('bframes')
    threads = num('threads')
    sliced = num('sliced_threads')
    thread_frames = 1 if sliced or threads <= 1 else threads
    mbtree = num('mbtree')
    vbv = 'vbv_bufsize' in o
    rc = o.get('rc', 'crf')
    b_adapt = num('b_adapt')
    fields = 2 if interlaced else 1

    # Frames the lookahead holds before the first picture comes out.
    la_delay = 4 * max(bframes, 3) if b_adapt == 2 else bframes
    if mbtree or vbv:
        la_delay = max(la_delay, num('rc_lookahead'))
    sync = bframes + 1 if thread_frames > 1 else 0
    have_lowres = rc != 'cqp' or b_adapt or num('scenecut') or mbtree or num('weightp')

    # Per-frame arrays indexed by distance: up to bframes + 1 each way.
    span = bframes + 2
    common = span * span * 4 * mb_rows
    recon = (fields * (4 if num('subme') > 0 else 1) * g['luma_plane'] + fields * g['chroma_plane']
             + mbs * (1 + 1 + 2 * 16 * 4 + 4 + 2 * 4 + 1) + common)
    inp = g['luma_plane'] + g['chroma_plane'] + common
    if have_lowres:
        lists = 2 if bframes else 1
        inp += (4 * g['lowres_plane'] + lists * (bframes + 1) * mbs * 8 + (2 * mbs + 14)
                + span * span * (2 * mbs + 6))
    if o.get('aq', '0').split(':')[0] != '0':
        inp += 8 * mbs + 2 * mbs + 6

    refs = num('ref') + (1 if bframes > 1 and num('b_pyramid') else 0)
    n_recon = refs + thread_frames
    n_window = la_delay + sync
    n_input = n_window + thread_frames
    qp = num('qp', 23) if rc == 'cqp' else 23
    ipratio = float(o.get('ip_ratio', '1.4'))
    bitstream = max(1000000, int(width * height * 4 * 0.95 ** qp * max(1.0, ipratio)))
    contexts = threads + (1 if sync else 0)
    per_thread = contexts * (bitstream + 2 * g['width'] + 96) + bitstream * 3 // 2 + 4
    required = n_recon * recon + n_input * inp + per_thread
    res = dict(g)
    res.update({'thread_frames': thread_frames, 'lookahead_delay': la_delay, 'sync_lookahead': sync,
                'recon_frame_bytes': recon, 'input_frame_bytes': inp, 'recon_frames': n_recon,
                'input_frames': n_input, 'window_frames': n_window,
                'recon_bytes': n_recon * recon, 'thread_input_bytes': thread_frames * inp,
                'window_bytes': n_window * inp, 'per_thread_bytes': per_thread,
                'required_bytes': required})
    return res


# --- primitives --------------------------------------------------------------

# Repeated runs of pellix_bench on these shared machines differ by a few
# per cent: a member this close to its portable routine is not called slower.
NOISE_FLOOR = 0.95

LINE = re.compile(r'^(\S+)\s+(\S+)\s+([0-9.]+) ns\s+x([0-9.]+)(\s+installed)?$')


def bench_runs(text):
    """The timings of one pellix_bench run: the machine's flags, per slot in
    the order printed a list of (flag set, flags text, ns, speed-up), and
    per slot the flags text of the line marked installed (pellix_bench
    marks the member this machine's flags install)."""
    host = None
    slots = {}
    marked = {}
    field = False
    for line in text.splitlines():
        if line.startswith('flags of this machine:'):
            host = set(line.split(':', 1)[1].split()[0].split('+'))
            continue
        # The zigzag slots come again for field scans, under the same names.
        if line.strip() == 'field scans:':
            field = True
            continue
        m = LINE.match(line.strip())
        if not m:
            continue
        name, flags, ns, speed = m.group(1), m.group(2), float(m.group(3)), float(m.group(4))
        if field and name.startswith('zigzag.'):
            name += '[field]'
        fl = set() if flags == 'none' else set(flags.split('+'))
        slots.setdefault(name, []).append((fl, flags, ns, speed))
        if m.group(5):
            if name in marked:
                fail('%s has two members marked installed' % name)
            marked[name] = flags
    if host is None:
        fail('no "flags of this machine" line in the pellix_bench output')
    if not slots:
        fail('no timings in the pellix_bench output')
    return host, slots, marked


def installed_members(texts):
    """The member each slot uses on this machine: the one pellix_bench marks
    installed; in an output without the marks, of the flag sets the bench
    timed the largest one that the machine's own flags cover (a member first
    installed at a quirk flag the machine lacks is then missed).  With several
    runs each time is the best of the runs (the least disturbed by the other
    work of a shared machine), the speed-up is the best portable time over
    the best member time (of a single run, the ratio it printed), and the
    speed-ups of the single runs come last."""
    if isinstance(texts, str):
        texts = [texts]
    runs = [bench_runs(t) for t in texts]
    host = runs[0][0]
    order = list(runs[0][1])
    for _, slots, _ in runs[1:]:
        if list(slots) != order:
            fail('the pellix_bench runs did not time the same slots')
    if any(r[0] != host or r[2] != runs[0][2] for r in runs):
        fail('the pellix_bench runs are of machines with different flags or installed members')
    out = []
    marked = runs[0][2]
    if marked and set(marked) != set(order):
        fail('pellix_bench marked no installed member for %s' % ' '.join(n for n in order if n not in marked))
    for name in order:
        first = runs[0][1][name]
        if marked:
            best = next(e for e in first if e[1] == marked[name])
        else:
            fitting = [e for e in first if e[0] <= host]
            if not fitting:
                continue
            best = max(fitting, key=lambda e: len(e[0]))

        def times(flags):
            got = []
            for _, slots, _ in runs:
                e = next((x for x in slots[name] if x[1] == flags), None)
                if e is None:
                    fail('%s %s is missing from a pellix_bench run' % (name, flags))
                got.append(e)
            return got
        member = times(best[1])
        portable = times('none') if any(not e[0] for e in first) else None
        ns = min(e[2] for e in member)
        c_ns = min(e[2] for e in portable) if portable else float('nan')
        if best[1] == 'none':
            speed = 1.0
        elif len(runs) == 1:
            # the run's own ratio, of times not rounded for printing
            speed = best[3]
        elif portable:
            speed = c_ns / ns if ns > 0 else max(e[3] for e in member)
        else:
            speed = max(e[3] for e in member)
        out.append((name, best[1], c_ns, ns, speed, [e[3] for e in member]))
    return out


def family_of(name):
    """The routine family of a slot name: sizes dropped (pixel.satd[8x4] is
    pixel.satd, dct.add8x8_idct is dct.add_idct), and the intra predictors
    grouped by block size (predict.4x4_ddr is predict.4x4)."""
    base = name.split('[', 1)[0]
    table, _, slot = base.partition('.')
    if table == 'predict':
        return '%s.%s' % (table, slot.split('_', 1)[0])
    slot = re.sub(r'\d+x\d+c(?=_|$)', 'chroma', slot)
    return '%s.%s' % (table, re.sub(r'\d+x\d+(x\d+)?', '', slot).replace('__', '_').strip('_'))


def primitives(bench_txts, out_csv, slots_csv=None):
    """bench_txts: one pellix_bench output, or several runs separated by
    commas (each time is then the best of the runs)."""
    texts = []
    for path in bench_txts.split(','):
        with open(path) as f:
            texts.append(f.read())
    members = [m[:5] + (' '.join('%.2f' % x for x in m[5]),) for m in installed_members(texts)]
    if slots_csv:
        with open(slots_csv, 'w', newline='') as f:
            w = csv.writer(f, lineterminator='\n')
            w.writerow(['slot', 'flags', 'portable_ns', 'ns', 'speedup', 'run_speedups'])
            for name, flags, c_ns, ns, speed, per_run in members:
                w.writerow([name, flags, c_ns, ns, '%.2f' % speed, per_run])
    members = [m[:5] for m in members]
    families = {}
    for name, flags, c_ns, ns, speed in members:
        fam = family_of(name)
        families.setdefault(fam, []).append((name, flags, c_ns, ns, speed))
    with open(out_csv, 'w', newline='') as f:
        w = csv.writer(f, lineterminator='\n')
        w.writerow(['family', 'slots', 'vector_slots', 'geomean_speedup', 'min_speedup', 'min_slot',
                    'max_speedup', 'slower_than_portable'])
        for fam, rows in families.items():
            vec = [r for r in rows if r[1] != 'none']
            speeds = [r[4] for r in vec]
            if speeds:
                gm = math.exp(sum(math.log(max(s, 1e-6)) for s in speeds) / len(speeds))
                lo = min(vec, key=lambda r: r[4])
                slower = ' '.join('%s(x%.2f)' % (r[0], r[4]) for r in vec if r[4] < NOISE_FLOOR)
                w.writerow([fam, len(rows), len(vec), '%.2f' % gm, '%.2f' % lo[4], lo[0],
                            '%.2f' % max(speeds), slower])
            else:
                w.writerow([fam, len(rows), 0, '', '', '', '', ''])


# --- speed control log ---------------------------------------------------------

CLOSING = re.compile(r'^encoded (\d+) frames, ([0-9.]+) fps, ([0-9.]+) kb/s$')
SPEEDCONTROL = re.compile(r'speedcontrol: avg preset=(\S+)  buffer min=(\S+) max=(\S+)$')
PROGRESS = re.compile(r'\[[0-9.]+%\] (\d+)/(\d+) frames, ([0-9.]+) fps')


def steady_rate(text):
    """The rate from the first progress line to the last: each line's count
    over its rate since the start is its time, so the encoder's start-up
    (the lookahead filling before the first picture comes out, which no
    speed setting changes) is left out, while every stall after it, and the
    speed control's catching up, stay in."""
    points = []
    for m in PROGRESS.finditer(text):
        n, fps = int(m.group(1)), float(m.group(3))
        if fps > 0 and n > 0:
            points.append((n, n / fps))
    if len(points) < 2 or points[-1][0] <= points[0][0] or points[-1][1] <= points[0][1]:
        fail('too few progress lines to measure the steady rate')
    (n1, t1), (n2, t2) = points[0], points[-1]
    return (n2 - n1) / (t2 - t1)


def speedlog(text):
    """The closing line, the steady rate and the speed control's summary of
    a pellix log."""
    res = {}
    for line in text.splitlines():
        m = CLOSING.match(line.strip())
        if m:
            res.update(frames=int(m.group(1)), fps=float(m.group(2)), kbps=float(m.group(3)))
        m = SPEEDCONTROL.search(line.strip())
        if m:
            try:
                vals = [float(v) for v in m.groups()]
            except ValueError:
                fail('speed control summary with a figure that is no number: %s' % line.strip())
            if not all(math.isfinite(v) for v in vals):
                fail('speed control summary with a figure that is not finite: %s' % line.strip())
            res.update(avg_preset=vals[0], buffer_min=vals[1], buffer_max=vals[2])
    if 'frames' not in res:
        fail('no "encoded N frames" line in the log')
    if 'avg_preset' not in res:
        fail('no "speedcontrol: avg preset=" line in the log')
    res['steady_fps'] = '%.2f' % steady_rate(text)
    return res


# --- coded picture buffer ------------------------------------------------------

def access_units(data):
    """Bits of each access unit of an Annex B stream (start codes included),
    a unit starting at each delimiter (NAL type 9)."""
    starts = []
    pos = 0
    while True:
        i = data.find(b'\x00\x00\x01', pos)
        if i < 0 or i + 3 >= len(data):
            break
        begin = i - 1 if i > 0 and data[i - 1] == 0 else i
        starts.append((begin, data[i + 3] & 0x1f))
        pos = i + 3
    units = []
    for k, (begin, nal_type) in enumerate(starts):
        end = starts[k + 1][0] if k + 1 < len(starts) else len(data)
        if nal_type == 9:
            units.append(0)
        if not units:
            fail('the stream does not start with an access-unit delimiter')
        units[-1] += 8 * (end - begin)
    return units


def trace_value(line, field):
    """The value of a trace_headers line "<pos> <field> <bits> = <value>"
    when it names this field, else None."""
    at = line.find(' %s ' % field)
    eq = line.rfind('= ')
    if at < 0 or eq < at:
        return None
    m = re.match(r'-?\d+', line[eq + 2:])
    return int(m.group(0)) if m else None


def hrd_from_trace(text, count):
    """Rate, size, CBR flag and each access unit's removal time (seconds)
    from a trace of a stream with delimiters, NAL HRD, buffering-period and
    picture-timing SEI."""
    hrd = {}
    units = []
    au = -1
    sps_fields = ('bit_rate_value_minus1[0]', 'bit_rate_scale', 'cpb_size_value_minus1[0]', 'cpb_size_scale',
                  'cbr_flag[0]', 'num_units_in_tick', 'time_scale')
    unit_fields = ('initial_cpb_removal_delay[0]', 'cpb_removal_delay')
    for line in text.splitlines():
        v = trace_value(line, 'nal_unit_type')
        if v is not None:
            if v == 9:
                au += 1
                units.append({})
            continue
        for f in sps_fields:
            v = trace_value(line, f)
            if v is not None:
                hrd.setdefault(f, v)
                break
        else:
            if au >= 0:
                for f in unit_fields:
                    v = trace_value(line, f)
                    if v is not None:
                        units[au].setdefault(f, v)
                        break
    if len(units) != count:
        fail('the trace has %d access units, the stream %d' % (len(units), count))
    missing = [f for f in sps_fields if f not in hrd]
    if missing or not hrd['time_scale'] or not hrd['num_units_in_tick']:
        fail('no NAL HRD parameters in the trace (%s)' % ' '.join(missing or ['timing']))
    rate = (hrd['bit_rate_value_minus1[0]'] + 1) << (6 + hrd['bit_rate_scale'])
    size = (hrd['cpb_size_value_minus1[0]'] + 1) << (4 + hrd['cpb_size_scale'])
    tick = hrd['num_units_in_tick'] / hrd['time_scale']
    removal = []
    period = 0.0
    for n, u in enumerate(units):
        if 'cpb_removal_delay' not in u or (n == 0 and 'initial_cpb_removal_delay[0]' not in u):
            fail('access unit %d lacks its timing' % n)
        t = u['initial_cpb_removal_delay[0]'] / 90000.0 if n == 0 else period + tick * u['cpb_removal_delay']
        if 'initial_cpb_removal_delay[0]' in u:
            period = t
        removal.append(t)
    return rate, size, hrd['cbr_flag[0]'], removal


def cpb_model(bits, removal, rate, size, cbr):
    """Fill of the buffer (bits) just before each unit leaves it: CBR arrives
    at the rate throughout, VBR pauses while the buffer is full.  Returns
    the lowest fill left after a removal and the highest fill before one, as
    fractions of the buffer, and the units that were not all there at their
    removal time (the initial delay is rounded to 90 kHz: a few bits'
    tolerance)."""
    tol = rate / 90000.0 + 16
    lowest, highest, under = float('inf'), 0.0, 0
    fill, t, removed = 0.0, 0.0, 0.0
    for b, r in zip(bits, removal):
        if cbr:
            fill = rate * r - removed
        else:
            fill = min(size, fill + rate * (r - t))
            t = r
        highest = max(highest, fill)
        if fill + tol < b:
            under += 1
        lowest = min(lowest, fill - b)
        removed += b
        if not cbr:
            fill -= b
    return lowest / size, highest / size, under


def cpb(stream, trace):
    with open(stream, 'rb') as f:
        bits = access_units(f.read())
    if not bits:
        fail('no access units in %s' % stream)
    with open(trace) as f:
        rate, size, cbr, removal = hrd_from_trace(f.read(), len(bits))
    lowest, highest, under = cpb_model(bits, removal, rate, size, cbr)
    return {'units': len(bits), 'bit_rate': rate, 'cpb_size': size, 'cbr': cbr,
            'min_fill': '%.4f' % lowest, 'max_fill': '%.4f' % highest, 'underflows': under}


# --- tools -----------------------------------------------------------------

def tools(tools_dir, out_dir, bdrate_py, clips, pairs):
    """Rate points per clip and setting, and the BD-rate of each comparison
    (n/a with fewer than four points on either side)."""
    import subprocess
    comparisons = [p.split(':') for p in pairs.split()]
    if not comparisons or any(len(c) != 3 for c in comparisons):
        fail('comparisons are name:test:anchor, not "%s"' % pairs)
    points = []
    curves = {}
    for clip in clips.split(','):
        cdir = os.path.join(tools_dir, clip)
        settings = sorted(d for d in os.listdir(cdir) if os.path.isdir(os.path.join(cdir, d))) if os.path.isdir(cdir) else []
        for setting in settings:
            crfs = []
            for d in os.listdir(os.path.join(cdir, setting)):
                m = re.match(r'^crf([0-9.]+)$', d)
                if m and os.path.exists(os.path.join(cdir, setting, d, 'fig')):
                    crfs.append(m.group(1))
            for crf in sorted(crfs, key=float):
                with open(os.path.join(cdir, setting, 'crf' + crf, 'fig')) as f:
                    fields = f.read().strip().split(',')
                if len(fields) != 4:
                    fail('%s/%s/crf%s: a figure line of %d fields' % (clip, setting, crf, len(fields)))
                points.append([clip, setting, crf] + fields)
                curves.setdefault((clip, setting), []).append((fields[2], fields[3]))
    with open(os.path.join(out_dir, 'tools-points.csv'), 'w', newline='') as f:
        w = csv.writer(f, lineterminator='\n')
        w.writerow(['clip', 'config', 'crf', 'frames', 'bytes', 'kbps', 'psnr_y'])
        w.writerows(points)
    rows = []
    for clip in clips.split(','):
        for name, test, anchor in comparisons:
            bd = 'n/a'
            t, a = curves.get((clip, test), []), curves.get((clip, anchor), [])
            if len(t) >= 4 and len(a) >= 4:
                files = []
                for which, pts in (('anchor', a), ('test', t)):
                    path = os.path.join(out_dir, '.tools-%s.csv' % which)
                    with open(path, 'w') as f:
                        f.write(''.join('%s,%s\n' % p for p in pts))
                    files.append(path)
                r = subprocess.run([sys.executable, bdrate_py] + files, capture_output=True, text=True)
                for path in files:
                    os.remove(path)
                if r.returncode == 0 and r.stdout.strip():
                    bd = r.stdout.strip()
                else:
                    sys.stderr.write('bench_report: %s %s against %s: BD-rate: %s\n' % (clip, test, anchor,
                                                                                      r.stderr.strip()))
            rows.append([clip, name, test, anchor, bd])
    with open(os.path.join(out_dir, 'tools-bdrate.csv'), 'w', newline='') as f:
        w = csv.writer(f, lineterminator='\n')
        w.writerow(['clip', 'comparison', 'test', 'anchor', 'bdrate'])
        w.writerows(rows)


# --- table -----------------------------------------------------------------

def read_csv(path):
    if not os.path.exists(path):
        return []
    with open(path, newline='') as f:
        return list(csv.DictReader(f))


def fmt_table(header, rows, text_columns=()):
    """Columns padded to their widths: figures to the right, text (and the
    columns named in text_columns) to the left."""
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)] if rows else [len(h) for h in header]
    def cell(i, x, wd):
        x = str(x)
        figure = re.match(r'^[-x]?[0-9.]+( %)?$|^[0-9]+ x [0-9]+$', x) and i not in text_columns
        return x.rjust(wd) if figure else x.ljust(wd)
    line = lambda r: '  '.join(cell(i, x, wd) for i, (x, wd) in enumerate(zip(r, widths))).rstrip()
    return '\n'.join([line(header), line(['-' * wd for wd in widths])] + [line(r) for r in rows])


def slot_symbols(slot):
    """The symbol stems a routine-table slot's members may carry:
    pixel.sad[16x16] is qenc_pixel_sad_16x16, mc.hpel_filter qenc_hpel_filter
    or qenc_mc_hpel_filter (the members add the instruction set)."""
    m = re.match(r'^([a-z0-9]+)\.([a-z0-9_]+)(?:\[([0-9x]+)\])?$', slot)
    if not m:
        return [slot]
    size = '_' + m.group(3) if m.group(3) else ''
    return ['qenc_%s_%s%s' % (m.group(1), m.group(2), size), 'qenc_%s%s' % (m.group(2), size)]


def speed_summary(sp, size):
    """One line per preset at one clip size: the fps and the ratio to the
    peer at each thread count, and with two or more counts the scaling of
    both encoders from the fewest threads to the most (medians of the runs)."""
    rs = [r for r in sp if r['size'] == size]
    counts = sorted({int(r['threads']) for r in rs})
    med = lambda vals: statistics.median(vals) if vals else None
    header = ['preset']
    for t in counts:
        header += ['%dt fps' % t, '%dt vs openh264' % t]
    lo, hi = counts[0], counts[-1]
    if len(counts) > 1:
        header += ['pellix %dt/%dt' % (hi, lo), 'openh264 %dt/%dt' % (hi, lo)]
    rows, long_rows = [], []
    for preset in dict.fromkeys(r['preset'] for r in rs):
        row = [preset]
        fps, peer = {}, {}
        for t in counts:
            runs = [r for r in rs if r['preset'] == preset and int(r['threads']) == t]
            fps[t] = med([float(r['pellix_fps']) for r in runs])
            peer[t] = med([float(r['peer_fps']) for r in runs])
            ratio = med([float(r['pellix_fps']) / float(r['peer_fps']) for r in runs])
            row += ['%.1f' % fps[t] if runs else '-', 'x%.2f' % ratio if runs else '-']
        if len(counts) > 1:
            have = fps[lo] and fps[hi]
            scale = fps[hi] / fps[lo] if have else None
            peer_scale = peer[hi] / peer[lo] if have else None
            row += ['x%.2f' % scale if have else '-', 'x%.2f' % peer_scale if have else '-']
            if have:
                # pellix's own scaling is in the long rows of the run table
                long_rows.append(['speed', size, preset, str(hi), '', 'peer_thread_scaling', '%.2f' % peer_scale])
        rows.append(row)
    title = ('Speed per preset at %s (vs openh264 = pellix fps / openh264 fps at the same threads, median of the '
             'runs%s)\n' % (size, '; %dt/%dt = fps at %d threads over fps at %d' % (hi, lo, hi, lo)
                              if len(counts) > 1 else ''))
    return title + fmt_table(header, rows), long_rows


def slower_members(slots):
    """The installed vector members (rows of primitive-slots.csv) whose
    speed-up over the portable routine is below one, slowest first."""
    rows = [r for r in slots if r['flags'] != 'none' and float(r['speedup']) < 1.0]
    return sorted(rows, key=lambda r: float(r['speedup']))


def verdict(values, ok):
    if not values:
        return 'not measured'
    return 'met' if all(ok(v) for v in values) else 'MISSED'


def speedcontrol_figures(r):
    """Asked and achieved rate of one speed-control run: the asked rate is
    --speed times the clip's frame rate."""
    clip_fps = float(r['fps_num']) / float(r['fps_den'])
    asked = float(r['speed']) * clip_fps
    fps = float(r['steady_fps'])
    err = (fps / asked - 1) * 100
    # A run faster than asked while on the slowest row (or slower on the
    # fastest) asked for a rate the rows do not reach on the machine as it
    # was then: no figure of the control's.
    avg = float(r['avg_preset'])
    out_of_range = (avg >= 11.5 and err > 0) or (avg <= 0.5 and err < 0)
    return {'asked_fps': asked, 'achieved_speed': fps / clip_fps, 'error_percent': err, 'out_of_range': out_of_range}


def twopass_figures(r):
    """kbps of both passes (bytes x 8 x frame rate / frames / 1000) and the
    second pass's distance from --bitrate in per cent."""
    rate = float(r['fps_num']) / float(r['fps_den'])
    kbps = lambda b: float(b) * 8 * rate / float(r['frames']) / 1000
    res = {'pass1_kbps': kbps(r['pass1_bytes']) if r.get('pass1_bytes') else None}
    if r['status'] == 'ok':
        res['kbps'] = kbps(r['bytes'])
        res['error_percent'] = (res['kbps'] / float(r['bitrate']) - 1) * 100
    return res


def long_target_rows(sc, tp):
    """The speed-control and two-pass goals."""
    rows = []
    runs = [(r['speed'], speedcontrol_figures(r)) for r in sc if r['fraction'] != 'full']
    errs = [(s, f['error_percent']) for s, f in runs if not f['out_of_range']]
    text = ' '.join('%s %+.1f %%' % e for e in errs)
    outside = len(runs) - len(errs)
    if outside:
        text = (text + '; ' if text else '') + '%d out of the rows\' range' % outside
    rows.append(['speed control holds --speed within 5 %', text or '-',
                 verdict([e[1] for e in errs], lambda x: abs(x) <= 5.0)])
    plain = [r for r in tp if not r['vbv_maxrate'] and r['status'] == 'ok']
    errs = [(r['bitrate'], twopass_figures(r)['error_percent']) for r in plain]
    rows.append(['two-pass within 1 % of --bitrate', ' '.join('%s %+.2f %%' % e for e in errs) or '-',
                 verdict([e[1] for e in errs], lambda x: abs(x) <= 1.0)])
    vbv = [r for r in tp if r['vbv_maxrate']]
    ok = [r for r in vbv if r['status'] == 'ok']
    figs = [(r['bitrate'], twopass_figures(r)['error_percent'], int(r['cpb_underflows']), float(r['cpb_min_fill']))
            for r in ok]
    text = ' '.join('%s %+.2f %% min fill %.1f %% %d underflows' % (b, e, 100 * f, u) for b, e, u, f in figs)
    if vbv and not ok:
        judged = 'not available'
    else:
        judged = verdict([(abs(e) <= 1.0 and u == 0) for b, e, u, f in figs], lambda x: x)
    rows.append(['two-pass with VBV within 1 % of --bitrate, no CPB underflow',
                 text or ('second pass with VBV not available' if vbv else '-'), judged])
    return rows


def target_rows(bd, sp, mem, pr, slots=None):
    """The goals each preset is held to, against this run's figures."""
    rows = []
    for preset, limit in (('medium', -40.0), ('veryfast', -25.0)):
        vals = [(r['clip'].split('_')[0], r['mode'], float(r['bdrate'])) for r in bd
                if r['preset'] == preset and r['bdrate'] not in ('', 'n/a')]
        rows.append(['%s BD-rate <= %.0f %% on both clips' % (preset, limit),
                     ' '.join('%s/%s %+.1f' % v for v in vals) or '-',
                     verdict([v[2] for v in vals], lambda x: x <= limit)])

    def ratios(preset, size=None, threads=None):
        groups = {}
        for r in sp:
            if r['preset'] == preset and (size is None or r['size'] == size) and (threads is None or r['threads'] == threads):
                groups.setdefault((r['size'], r['threads']), []).append(float(r['pellix_fps']) / float(r['peer_fps']))
        return {k: statistics.median(v) for k, v in groups.items()}

    def speed_row(text, preset, limit, size=None, threads=None):
        got = ratios(preset, size, threads)
        rows.append([text, ' '.join('%s/%st x%.2f' % (k[0], k[1], v) for k, v in sorted(got.items())) or '-',
                     verdict(list(got.values()), lambda x: x >= limit)])

    speed_row('medium >= 0.5x openh264 fps at 1080p, 8 threads', 'medium', 0.5, '1080p', '8')
    speed_row('veryfast faster than openh264 at the same threads', 'veryfast', 1.0)
    speed_row('ultrafast >= 3x openh264 fps at 1080p, 8 threads', 'ultrafast', 3.0, '1080p', '8')
    one = [float(r['pellix_fps']) for r in sp if r['preset'] == 'medium' and r['size'] == '1080p' and r['threads'] == '1']
    eight = [float(r['pellix_fps']) for r in sp if r['preset'] == 'medium' and r['size'] == '1080p' and r['threads'] == '8']
    scale = [statistics.median(eight) / statistics.median(one)] if one and eight else []
    rows.append(['medium 1080p: 8 threads >= 6x one thread', ' '.join('x%.2f' % v for v in scale) or '-',
                 verdict(scale, lambda x: x >= 6.0)])
    over = [(r['preset'], float(r['peak_bytes']) / float(r['required_total'])) for r in mem]
    rows.append(['peak memory <= 1.25x what the settings require', ' '.join('%s %.2f' % v for v in over) or '-',
                 verdict([v[1] for v in over], lambda x: x <= 1.25)])
    flat = [(r['preset'], float(r['peak_bytes']) / float(r['half_peak_bytes'])) for r in mem if r.get('half_peak_bytes')]
    rows.append(['peak memory flat with clip length (full / half clip <= 1.05)',
                 ' '.join('%s %.2f' % v for v in flat) or '-', verdict([v[1] for v in flat], lambda x: x <= 1.05)])
    slower = [r['slower_than_portable'] for r in pr if r['slower_than_portable']]
    vec = [r for r in pr if r['vector_slots'] not in ('', '0')]
    text = ('%d families with a slower member' % len(slower)) if vec else '-'
    # With the slots' list the members are named (best times of the runs).
    named = [r for r in slower_members(slots or []) if float(r['speedup']) < NOISE_FLOOR]
    if vec and named:
        text += ': ' + ' '.join('%s x%s' % (r['slot'], r['speedup']) for r in named)
    rows.append(['every installed vector member >= its portable routine (within 5 %)', text,
                 verdict([len(slower)] if vec else [], lambda x: x == 0)])
    return rows


def table(outdir):
    long_rows = []
    parts = []
    meta = os.path.join(outdir, 'bench-meta.txt')
    if os.path.exists(meta):
        parts.append(open(meta).read().rstrip())

    bd = read_csv(os.path.join(outdir, 'bdrate.csv'))
    if bd:
        modes = sorted({r['mode'] for r in bd})
        clips = list(dict.fromkeys(r['clip'] for r in bd))
        presets = list(dict.fromkeys(r['preset'] for r in bd))
        header = ['preset'] + ['%s %s' % (c.split('_')[0] + '_' + c.split('_')[-2], m) for c in clips for m in modes]
        rows = []
        for p in presets:
            row = [p]
            for c in clips:
                for m in modes:
                    v = next((r['bdrate'] for r in bd if r['preset'] == p and r['clip'] == c and r['mode'] == m), '')
                    row.append(v + (' %' if v and v != 'n/a' else ''))
            rows.append(row)
        for r in bd:
            long_rows.append(['compression', r['clip'], r['preset'], '', r['mode'], 'bdrate_percent', r['bdrate']])
        parts.append('Compression: BD-rate against the openh264 anchors (negative = fewer bits for the same PSNR-Y)\n'
                     + fmt_table(header, rows))
    for r in read_csv(os.path.join(outdir, 'rd-points.csv')):
        for k in ('kbps', 'psnr_y'):
            long_rows.append(['compression', r['clip'], r['preset'], r['threads'], '%s=%s' % (r['mode'], r['value']), k, r[k]])

    sp = read_csv(os.path.join(outdir, 'speed-runs.csv'))
    if sp:
        groups = {}
        for r in sp:
            groups.setdefault((r['size'], r['threads'], r['preset']), []).append(r)
        header = ['size', 'threads', 'preset', 'pellix fps', 'openh264 fps', 'ratio', 'pellix kbps', 'openh264 kbps',
                  'x threads']
        rows = []
        fps_of = {}
        for (size, thr, preset), rs in groups.items():
            med = lambda k: statistics.median(float(r[k]) for r in rs)
            fps_of[(size, thr, preset)] = med('pellix_fps')
        one = {}
        for (size, thr, preset), rs in groups.items():
            med = lambda k: statistics.median(float(r[k]) for r in rs)
            ratio = statistics.median(float(r['pellix_fps']) / float(r['peer_fps']) for r in rs)
            base = fps_of.get((size, '1', preset))
            scale = '%.2f' % (med('pellix_fps') / base) if base and thr != '1' else ''
            rows.append([size, thr, preset, '%.1f' % med('pellix_fps'), '%.1f' % med('peer_fps'),
                         '%.2f' % ratio, '%.0f' % med('pellix_kbps'), '%.0f' % med('peer_kbps'), scale])
            long_rows += [['speed', size, preset, thr, '', 'pellix_fps', '%.2f' % med('pellix_fps')],
                          ['speed', size, preset, thr, '', 'peer_fps', '%.2f' % med('peer_fps')],
                          ['speed', size, preset, thr, '', 'fps_ratio', '%.3f' % ratio]]
            if scale:
                long_rows.append(['speed', size, preset, thr, '', 'thread_scaling', scale])
        qp = sp[0].get('qp', '')
        parts.append('Speed: frames per second, wall clock, both encoders at QP %s, %s pictures '
                     '(ratio = pellix / openh264, median of runs taken side by side)\n' % (qp, sp[0]['frames'])
                     + fmt_table(header, rows))
        for size in dict.fromkeys(r['size'] for r in sp):
            text, extra_rows = speed_summary(sp, size)
            parts.append(text)
            long_rows += extra_rows

    mem = read_csv(os.path.join(outdir, 'memory.csv'))
    if mem:
        mb = lambda v: '%.0f' % (float(v) / 1048576)
        header = ['preset', 'threads', 'peak MB', 'required MB', 'peak/req', 'recon', 'thr input', 'window',
                  'per-thread', 'baseline', 'half clip MB', 'full/half']
        rows = []
        for r in mem:
            rows.append([r['preset'], r['threads'], mb(r['peak_bytes']), mb(r['required_total']),
                         '%.2f' % (float(r['peak_bytes']) / float(r['required_total'])),
                         '%s x %s' % (r['recon_frames'], mb(r['recon_frame_bytes'])),
                         '%s x %s' % (r['thread_frames'], mb(r['input_frame_bytes'])),
                         '%s x %s' % (r['window_frames'], mb(r['input_frame_bytes'])),
                         mb(r['per_thread_bytes']), mb(r['baseline_bytes']),
                         mb(r['half_peak_bytes']) if r.get('half_peak_bytes') else '',
                         '%.2f' % (float(r['peak_bytes']) / float(r['half_peak_bytes'])) if r.get('half_peak_bytes') else ''])
            for k in ('peak_bytes', 'required_total', 'recon_bytes', 'thread_input_bytes', 'window_bytes',
                      'per_thread_bytes', 'baseline_bytes', 'half_peak_bytes', 'peer_peak_bytes'):
                if r.get(k):
                    long_rows.append(['memory', r['size'], r['preset'], r['threads'], r['mode'], k, r[k]])
        peer = mem[0].get('peer_peak_bytes')
        parts.append('Memory: peak resident size at %s, %s (frames: count x MB; required = frames + lookahead '
                     'window + per-thread buffers + baseline)%s\n' % (
                         mem[0]['size'], mem[0]['mode'], '; openh264 peak %s MB' % mb(peer) if peer else '')
                     + fmt_table(header, rows))

    pr = read_csv(os.path.join(outdir, 'primitives.csv'))
    slots = read_csv(os.path.join(outdir, 'primitive-slots.csv'))
    runs = max([len(r.get('run_speedups', '').split()) for r in slots] or [1])
    if pr:
        header = ['family', 'slots', 'vector', 'geomean', 'min', 'slowest slot', 'max', 'slower than portable (below x%.2f)' % NOISE_FLOOR]
        rows = [[r['family'], r['slots'], r['vector_slots'], 'x' + r['geomean_speedup'] if r['geomean_speedup'] else '',
                 'x' + r['min_speedup'] if r['min_speedup'] else '', r['min_slot'],
                 'x' + r['max_speedup'] if r['max_speedup'] else '', r['slower_than_portable']] for r in pr]
        for r in pr:
            if r['geomean_speedup']:
                long_rows.append(['primitives', '', '', '', r['family'], 'geomean_speedup', r['geomean_speedup']])
                long_rows.append(['primitives', '', '', '', r['family'], 'min_speedup', r['min_speedup']])
        parts.append('Primitives: speed-up of the installed vector member over the portable routine (pellix_bench%s)\n'
                     % (', best of %d runs' % runs if runs > 1 else '') + fmt_table(header, rows))
        if slots:
            slow = slower_members(slots)
            if slow:
                def runs_slower(r):
                    single = r.get('run_speedups', '').split()
                    return '%d/%d' % (sum(float(x) < NOISE_FLOOR for x in single), len(single)) if single else ''
                rows = [[r['slot'], r['flags'], '%.2f' % float(r['portable_ns']), '%.2f' % float(r['ns']),
                         'x' + r['speedup'], ' '.join('x' + x for x in r.get('run_speedups', '').split()),
                         runs_slower(r), 'slower' if float(r['speedup']) < NOISE_FLOOR else 'within noise'] for r in slow]
                text = fmt_table(['slot', 'installed member', 'portable ns', 'member ns', 'speed-up', 'single runs',
                                  'runs slower', 'verdict'], rows)
            else:
                text = 'none'
            parts.append('Installed vector members slower than their portable routine (best times of the runs; below '
                         'x%.2f counts as slower, above it as measurement noise; runs slower = single runs below '
                         'x%.2f)\n' % (NOISE_FLOOR, NOISE_FLOOR) + text)
            for r in slow:
                long_rows.append(['primitives', '', '', '', r['slot'], 'slower_member_speedup', r['speedup']])

    prof = read_csv(os.path.join(outdir, 'profile.csv'))
    if prof:
        by_stem = {}
        for r in slots:
            for stem in slot_symbols(r['slot']):
                by_stem.setdefault(stem, r)
        groups = {}
        for r in prof:
            groups.setdefault((r['preset'], r['threads']), []).append(r)
        rows = []
        for (preset, thr), rs in groups.items():
            for r in rs:
                pct = float(r['percent'])
                if pct < 2.0:
                    continue
                base = re.sub(r'_(mmx2?|sse[234]?|sse42|ssse3|avx|c)$', '', r['symbol'])
                slot = by_stem.get(base)
                rows.append([preset, thr, '%.1f' % pct, r['symbol'],
                             ('x' + slot['speedup'] if slot['flags'] != 'none' else 'portable') if slot else ''])
                long_rows.append(['profile', '1080p', preset, thr, r['symbol'], 'percent', r['percent']])
        parts.append('Profile: routines above 2 % of the samples at 1080p (perf, software clock; '
                     'speed-up of the vector member where it is a routine-table slot)\n'
                     + fmt_table(['preset', 'threads', '%', 'routine', 'vector'], rows))

    sc = read_csv(os.path.join(outdir, 'speedcontrol.csv'))
    if sc:
        header = ['threads', 'asked', '--speed', 'asked fps', 'fps', 'speed', 'error', 'whole run fps', 'avg preset',
                  'buffer min', 'buffer max']
        rows = []
        for r in sc:
            f = speedcontrol_figures(r)
            point = 'speed=%s' % r['speed']
            full = r['fraction'] == 'full'
            rows.append([r['threads'], 'fastest row' if full else 'x%s' % r['fraction'], r['speed'],
                         '-' if full else '%.1f' % f['asked_fps'], '%.1f' % float(r['steady_fps']),
                         '%.3f' % f['achieved_speed'],
                         '-' if full else '%+.1f %%%s' % (f['error_percent'], ' (out of range)' if f['out_of_range'] else ''),
                         '%.1f' % float(r['fps']), '%.3f' % float(r['avg_preset']), '%.3f' % float(r['buffer_min']),
                         '%.3f' % float(r['buffer_max'])])
            long_rows += [['speedcontrol', r['size'], 'medium', r['threads'], point, 'fps', r['steady_fps']],
                          ['speedcontrol', r['size'], 'medium', r['threads'], point, 'whole_run_fps', r['fps']],
                          ['speedcontrol', r['size'], 'medium', r['threads'], point, 'avg_preset', r['avg_preset']],
                          ['speedcontrol', r['size'], 'medium', r['threads'], point, 'buffer_min', r['buffer_min']],
                          ['speedcontrol', r['size'], 'medium', r['threads'], point, 'buffer_max', r['buffer_max']]]
            if not full:
                long_rows += [['speedcontrol', r['size'], 'medium', r['threads'], point, 'asked_fps',
                               '%.2f' % f['asked_fps']],
                              ['speedcontrol', r['size'], 'medium', r['threads'], point, 'error_percent',
                               '%.2f' % f['error_percent']]]
        parts.append('Speed control: medium with --speed on the real clock, %s, %s pictures looped through a pipe '
                     '(asked = fraction of the fastest row\'s rate; fps = rate from the first picture out to the last, '
                     'without the start-up; error = fps / (--speed x clip rate) - 1)\n'
                     % (sc[0]['size'], sc[0]['frames']) + fmt_table(header, rows))

    tp = read_csv(os.path.join(outdir, 'twopass.csv'))
    if tp:
        header = ['--bitrate', 'VBV maxrate/buffer', 'pass 1 kbps', 'pass 2 kbps', 'error', 'CPB min fill',
                  'CPB max fill', 'underflows', 'status']
        rows = []
        for r in tp:
            f = twopass_figures(r)
            vbv = '%s/%s' % (r['vbv_maxrate'], r['vbv_bufsize']) if r['vbv_maxrate'] else 'none'
            point = 'bitrate=%s vbv=%s' % (r['bitrate'], vbv)
            ok = r['status'] == 'ok'
            has_cpb = ok and r['cpb_min_fill'] != ''
            rows.append([r['bitrate'], vbv, '%.1f' % f['pass1_kbps'] if f['pass1_kbps'] is not None else '',
                         '%.1f' % f['kbps'] if ok else '', '%+.2f %%' % f['error_percent'] if ok else '',
                         '%.1f %%' % (100 * float(r['cpb_min_fill'])) if has_cpb else '',
                         '%.1f %%' % (100 * float(r['cpb_max_fill'])) if has_cpb else '',
                         r['cpb_underflows'] if has_cpb else '', r['status']])
            if f['pass1_kbps'] is not None:
                long_rows.append(['twopass', '720p', 'medium', r['threads'], point, 'pass1_kbps', '%.2f' % f['pass1_kbps']])
            if ok:
                long_rows += [['twopass', '720p', 'medium', r['threads'], point, 'kbps', '%.2f' % f['kbps']],
                              ['twopass', '720p', 'medium', r['threads'], point, 'error_percent',
                               '%.3f' % f['error_percent']]]
            else:
                long_rows.append(['twopass', '720p', 'medium', r['threads'], point, 'status', r['status']])
            if has_cpb:
                for k in ('cpb_min_fill', 'cpb_max_fill', 'cpb_underflows'):
                    long_rows.append(['twopass', '720p', 'medium', r['threads'], point, k, r[k]])
        parts.append('Two-pass: medium, pass 1 then pass 2 at --bitrate, %s pictures of 720p (error = pass 2 kbps / '
                     '--bitrate - 1; CPB fills from an independent model of the stream\'s NAL HRD buffer: lowest '
                     'after a removal, highest before one)\n' % tp[0]['frames'] + fmt_table(header, rows))

    tb = read_csv(os.path.join(outdir, 'tools-bdrate.csv'))
    if tb:
        names = {'mbtree': '--mbtree vs --no-mbtree', 'weightp1': '--weightp 1 vs 0', 'weightp2': '--weightp 2 vs 0'}
        comps = list(dict.fromkeys(r['comparison'] for r in tb))
        clips = list(dict.fromkeys(r['clip'] for r in tb))
        rows = []
        for c in clips:
            row = [c]
            for k in comps:
                v = next((r['bdrate'] for r in tb if r['clip'] == c and r['comparison'] == k), '')
                row.append(v + (' %' if v and v != 'n/a' else ''))
            rows.append(row)
        for r in tb:
            long_rows.append(['tools', r['clip'], 'medium', '1', '%s (%s against %s)' % (r['comparison'], r['test'],
                              r['anchor']), 'bdrate_percent', r['bdrate']])
        parts.append('Tools: BD-rate at medium, --tune psnr, CRF points (negative = the tool saves bits at the same '
                     'PSNR-Y)\n' + fmt_table(['clip'] + [names.get(k, k) for k in comps], rows))
    for r in read_csv(os.path.join(outdir, 'tools-points.csv')):
        for k in ('kbps', 'psnr_y'):
            long_rows.append(['tools', r['clip'], 'medium', '1', '%s crf=%s' % (r['config'], r['crf']), k, r[k]])

    if not long_rows:
        fail('no figures in %s' % outdir)
    targets = target_rows(bd, sp, mem, pr, slots)
    if sc or tp:
        targets += long_target_rows(sc, tp)
    if targets:
        parts.append('Targets (measured on this run; not measured when the run left the figure out)\n'
                     + fmt_table(['target', 'figure', 'verdict'], targets, text_columns=(1,)))
        for t in targets:
            long_rows.append(['targets', '', '', '', t[0], 'verdict', t[2]])

    fails = os.path.join(outdir, 'failures.txt')
    if os.path.exists(fails) and os.path.getsize(fails):
        parts.append('FAILURES\n' + open(fails).read().rstrip())
    with open(os.path.join(outdir, 'bench.csv'), 'w', newline='') as f:
        w = csv.writer(f, lineterminator='\n')
        w.writerow(['section', 'clip_or_size', 'preset', 'threads', 'point', 'metric', 'value'])
        w.writerows(long_rows)
    text = '\n\n'.join(parts) + '\n'
    with open(os.path.join(outdir, 'bench.txt'), 'w') as f:
        f.write(text)
    sys.stdout.write(text)


def main(argv):
    if len(argv) >= 2 and argv[1] == 'breakdown' and len(argv) == 6:
        for k, v in breakdown(int(argv[2]), int(argv[3]), argv[4], argv[5]).items():
            print('%s=%s' % (k, v))
    elif len(argv) in (4, 5) and argv[1] == 'primitives':
        primitives(argv[2], argv[3], argv[4] if len(argv) == 5 else None)
    elif len(argv) == 3 and argv[1] == 'speedlog':
        with open(argv[2], errors='replace') as f:
            for k, v in speedlog(f.read()).items():
                print('%s=%s' % (k, v))
    elif len(argv) == 4 and argv[1] == 'cpb':
        for k, v in cpb(argv[2], argv[3]).items():
            print('%s=%s' % (k, v))
    elif len(argv) == 7 and argv[1] == 'tools':
        tools(argv[2], argv[3], argv[4], argv[5], argv[6])
    elif len(argv) == 3 and argv[1] == 'table':
        table(argv[2])
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == '__main__':
    main(sys.argv)
