#include "lang/test_harness.hpp"

#include "text/split.hpp"
#include "text/whole_number.hpp"

namespace zembo_compiler {

namespace {

// Started by the shell as the script's last command, so the shell reads nothing after it.
// It reads its own size and text from its input and runs them.
constexpr std::string_view kLine =
    "/usr/bin/perl -e 'my $n=<STDIN>;my $c=\"\";read(STDIN,$c,$n)==$n or exit 70;"
    "eval $c;die $@ if $@'";

// The fields of the job, each as its size in decimal, a newline and its bytes: the marker,
// the stream and total limits, the build's and each run's time limit, whether there is a
// build, the build and run commands, the numbers of the wait4 and clock_gettime system calls
// (0 where unknown), the number of files and each file's name and content,
// the number of inputs and each input.
//
// Every step runs under `bash -c` in a process group of its own, its input from a pipe and
// its streams into pipes the harness drains, keeping what the limits allow; a stream past
// them ends the step's group. At its time limit, or once its command has ended, the whole
// group is killed, so nothing of one step outlives it. wait4 gives the step's CPU time and
// the peak resident memory of its largest process, the monotonic clock its wall time
// (system calls by number, given with the job: perl-base has no module for either). A
// step's peak memory counts what the harness's process held when it forked the step, about
// 3 MB, so the harness loads no module it can do without.
//
// Each step's report is one line on standard output:
//   MARKER b|t INDEX WAIT_STATUS TIMED_OUT TRUNCATED WALL_US CPU_US|- PEAK_BYTES|- OUT_HEX ERR_HEX MARKER
// and a file that exists already is reported as "MARKER x NAME_HEX MARKER" before anything
// runs.
constexpr std::string_view kHarness = R"PERL(
use strict;

# Linux's numbers, the same on x86-64 and arm64: modules that name them would make every
# step's process larger (a step's peak memory counts what its process had when forked).
use constant { WNOHANG => 1, EINTR => 4, EAGAIN => 11, F_GETFL => 3, F_SETFL => 4,
    O_NONBLOCK => 2048, O_WRONLY => 1, O_CREAT => 64, O_EXCL => 128 };

binmode STDIN;
binmode STDOUT;
$| = 1;
$SIG{PIPE} = 'IGNORE';
$SIG{CHLD} = sub { };

sub field {
    my $size = <STDIN>;
    exit 70 unless defined $size && $size =~ /^(\d+)\n\z/;
    $size = $1;
    my $bytes = '';
    while (length($bytes) < $size) {
        my $got = read(STDIN, $bytes, $size - length($bytes), length($bytes));
        exit 70 unless $got;
    }
    return $bytes;
}

my $marker = field();
my $stream_limit = field();
my $left = field();
my $build_timeout = field();
my $run_timeout = field();
my $has_build = field();
my $build = field();
my $run = field();
my $wait4 = field() + 0;
my $clock = field() + 0;

sub now {
    if ($clock) {
        my $time = "\0" x 16;
        if (syscall($clock, 1, $time) == 0) {
            my ($seconds, $nanoseconds) = unpack('q2', $time);
            return $seconds + $nanoseconds / 1e9;
        }
    }
    return time;
}

# (wait status, CPU microseconds, peak kilobytes) once the child has ended, else nothing.
sub reap {
    my ($pid, $block) = @_;
    while (1) {
        if ($wait4) {
            my $status = "\0" x 4;
            my $usage = "\0" x 144;
            my $got = syscall($wait4, $pid + 0, $status, $block ? 0 : 1, $usage);
            if ($got == $pid) {
                my @u = unpack('q18', $usage);
                return (unpack('i', $status), $u[0] * 1e6 + $u[1] + $u[2] * 1e6 + $u[3], $u[4]);
            }
            return () if $got == 0;
        } else {
            my $got = waitpid($pid, $block ? 0 : WNOHANG);
            return ($?, undef, undef) if $got == $pid;
            return () if $got == 0;
        }
        return (-1, undef, undef) unless $! == EINTR;
    }
}

sub step {
    my ($command, $input, $limit) = @_;
    pipe(my $in_read, my $in_write) or die "pipe: $!\n";
    pipe(my $out_read, my $out_write) or die "pipe: $!\n";
    pipe(my $err_read, my $err_write) or die "pipe: $!\n";
    my $start = now();
    my $pid = fork();
    die "fork: $!\n" unless defined $pid;
    if ($pid == 0) {
        setpgrp(0, 0);
        $SIG{PIPE} = 'DEFAULT';
        $SIG{CHLD} = 'DEFAULT';
        open(STDIN, '<&', $in_read) && open(STDOUT, '>&', $out_write)
            && open(STDERR, '>&', $err_write) or exit 126;
        exec('/bin/bash', '-c', $command) or exit 127;
    }
    setpgrp($pid, 0);
    close $_ for ($in_read, $out_write, $err_write);
    my $pending = $input;
    my $writer = $in_write;
    if (length $pending) {
        fcntl($writer, F_SETFL, fcntl($writer, F_GETFL, 0) | O_NONBLOCK);
    } else {
        close $writer;
        $writer = undef;
    }
    my @streams = ([$out_read, ''], [$err_read, '']);
    my ($status, $cpu, $peak, $timed_out, $truncated, $drain_until);
    my $deadline = $start + $limit;
    while (1) {
        if (!defined $status) {
            my @done = reap($pid, 0);
            if (@done) {
                ($status, $cpu, $peak) = @done;
                kill('KILL', -$pid);
                $drain_until = now() + 0.2;
            }
        }
        my $open = grep { defined $_->[0] } @streams;
        last if defined $status && !$open;
        my $now = now();
        if (!defined $status && $now >= $deadline) {
            $timed_out = 1;
            kill('KILL', -$pid);
            ($status, $cpu, $peak) = reap($pid, 1);
            $drain_until = now() + 0.2;
            next;
        }
        last if defined $status && $now >= $drain_until;
        my $wait = (defined $status ? $drain_until : $deadline) - $now;
        $wait = 0.1 if $wait > 0.1;
        my ($readable, $writable) = ('', '');
        for (@streams) { vec($readable, fileno($_->[0]), 1) = 1 if defined $_->[0]; }
        vec($writable, fileno($writer), 1) = 1 if defined $writer;
        my $ready = select(my $can_read = $readable, my $can_write = $writable, undef, $wait);
        next if $ready <= 0;
        if (defined $writer && vec($can_write, fileno($writer), 1)) {
            my $wrote = syswrite($writer, $pending);
            substr($pending, 0, $wrote) = '' if defined $wrote;
            if ((!defined $wrote && $! != EAGAIN) || !length $pending) {
                close $writer;
                $writer = undef;
            }
        }
        for my $stream (@streams) {
            my $handle = $stream->[0];
            next unless defined $handle && vec($can_read, fileno($handle), 1);
            my $got = sysread($handle, my $chunk, 65536);
            if (!$got) {
                next if !defined $got && $! == EINTR;
                close $handle;
                $stream->[0] = undef;
                next;
            }
            my $room = $stream_limit - length($stream->[1]);
            $room = $left if $left < $room;
            if ($got > $room) {
                $chunk = substr($chunk, 0, $room);
                kill('KILL', -$pid) unless $truncated || defined $status;
                $truncated = 1;
            }
            $stream->[1] .= $chunk;
            $left -= length $chunk;
        }
    }
    for (@streams) { close $_->[0] if defined $_->[0]; }
    close $writer if defined $writer;
    return {
        status => $status,
        cpu => $cpu,
        peak => $peak,
        timed_out => $timed_out ? 1 : 0,
        truncated => $truncated ? 1 : 0,
        wall => int((now() - $start) * 1e6),
        out => $streams[0][1],
        err => $streams[1][1],
    };
}

sub report {
    my ($kind, $index, $r) = @_;
    print STDOUT join(' ', $marker, $kind, $index, $r->{status}, $r->{timed_out},
        $r->{truncated}, $r->{wall}, defined $r->{cpu} ? int($r->{cpu}) : '-',
        defined $r->{peak} ? $r->{peak} * 1024 : '-', unpack('H*', $r->{out}),
        unpack('H*', $r->{err}), $marker), "\n";
}

my $files = field();
for (1 .. $files) {
    my $name = field();
    my $content = field();
    my $handle;
    if (!sysopen($handle, $name, O_WRONLY | O_CREAT | O_EXCL, 0644)) {
        print STDOUT join(' ', $marker, 'x', unpack('H*', $name), $marker), "\n";
        exit 0;
    }
    binmode $handle;
    print $handle $content;
    close $handle or exit 71;
}
my @inputs = map { field() } 1 .. field();

if ($has_build) {
    my $built = step($build, '', $build_timeout);
    report('b', 0, $built);
    exit 0 if $built->{status} != 0 || $built->{timed_out} || $built->{truncated};
}
report('t', $_, step($run, $inputs[$_], $run_timeout)) for 0 .. $#inputs;
)PERL";

// The system calls the harness makes by number: the box runs on the service's machine.
#if defined(__x86_64__)
constexpr int kWait4 = 61;
constexpr int kClockGettime = 228;
#elif defined(__aarch64__)
constexpr int kWait4 = 260;
constexpr int kClockGettime = 113;
#else
constexpr int kWait4 = 0;  // the harness falls back on waitpid and whole seconds
constexpr int kClockGettime = 0;
#endif

void put_field(std::string& feed, std::string_view bytes) {
    feed.append(std::to_string(bytes.size())).push_back('\n');
    feed.append(bytes);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        const int high = hex_digit(hex[at]);
        const int low = hex_digit(hex[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

std::optional<StepReport> parse_step(const std::vector<std::string_view>& f) {
    // MARKER kind index status timed truncated wall cpu peak out err MARKER
    if (f.size() != 12 || (f[1] != "b" && f[1] != "t")) return std::nullopt;
    StepReport step;
    step.build = f[1] == "b";
    const auto index = text::whole_number<std::size_t>(f[2]);
    const auto status = text::whole_number<int>(f[3]);
    const auto wall = text::whole_number<std::int64_t>(f[6]);
    auto out = from_hex(f[9]);
    auto err = from_hex(f[10]);
    if (!index || !status || !wall || !out || !err) return std::nullopt;
    if ((f[4] != "0" && f[4] != "1") || (f[5] != "0" && f[5] != "1")) return std::nullopt;
    step.index = *index;
    step.wait_status = *status;
    step.timed_out = f[4] == "1";
    step.truncated = f[5] == "1";
    step.wall_time = std::chrono::microseconds(*wall);
    if (const auto cpu = text::whole_number<std::int64_t>(f[7])) step.cpu_time = std::chrono::microseconds(*cpu);
    step.peak_memory = text::whole_number<std::uint64_t>(f[8]);
    step.stdout = std::move(*out);
    step.stderr = std::move(*err);
    return step;
}

}  // namespace

std::string_view harness_line() { return kLine; }

std::string harness_feed(const HarnessJob& job) {
    std::string feed;
    std::size_t size = kHarness.size() + job.marker.size() + 256;
    for (const auto& file : job.files) size += file.name.size() + file.content.size() + 24;
    for (const auto& input : job.inputs) size += input.size() + 12;
    feed.reserve(size);
    put_field(feed, kHarness);
    put_field(feed, job.marker);
    put_field(feed, std::to_string(job.stream_limit));
    put_field(feed, std::to_string(job.total_limit));
    put_field(feed, std::to_string(job.build_timeout));
    put_field(feed, std::to_string(job.run_timeout));
    put_field(feed, job.build ? "1" : "0");
    put_field(feed, job.build ? std::string_view(*job.build) : std::string_view());
    put_field(feed, job.run);
    put_field(feed, std::to_string(kWait4));
    put_field(feed, std::to_string(kClockGettime));
    put_field(feed, std::to_string(job.files.size()));
    for (const auto& file : job.files) {
        put_field(feed, file.name);
        put_field(feed, file.content);
    }
    put_field(feed, std::to_string(job.inputs.size()));
    for (const auto& input : job.inputs) put_field(feed, input);
    return feed;
}

HarnessReports parse_reports(std::string_view out, std::string_view marker) {
    HarnessReports reports;
    if (marker.empty()) return reports;
    for (std::size_t start = 0; start < out.size();) {
        std::size_t end = out.find('\n', start);
        if (end == std::string_view::npos) end = out.size();
        const std::string_view line = out.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(marker) || !line.ends_with(marker)) continue;
        const auto fields = text::split(line, ' ');
        if (fields.front() != marker || fields.back() != marker) continue;
        if (fields.size() == 4 && fields[1] == "x") {
            if (auto name = from_hex(fields[2])) reports.file_taken = std::move(*name);
            continue;
        }
        if (auto step = parse_step(fields)) reports.steps.push_back(std::move(*step));
    }
    return reports;
}

}  // namespace zembo_compiler
