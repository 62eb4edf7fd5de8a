# zembo/java: the headless JDK (OpenJDK 17 on bookworm) and the other JVM
# languages that run on it: Kotlin, Scala, Groovy and Clojure. Kotlin compiles
# through images/java/kotlinc, in the image as zembo-kotlinc.
packages=(default-jdk-headless kotlin scala groovy clojure)

# Startup on one CPU is dominated by javac loading and verifying its own
# classes. A class-data-sharing archive of what javac loads, made here once,
# roughly halves that; lang/java.json passes it to javac with the same flags
# it was made with (client compiler only, serial GC).
JAVAC_ARCHIVE=/usr/lib/jvm/zembo-javac.jsa
configure() {
    local root="$1"
    mkdir -p "$root/tmp/cds"
    cat >"$root/tmp/cds/Warm.java" <<'JAVA'
import java.util.*;
import java.util.stream.*;
public class Warm {
    record P(int a, String b) {}
    interface Shape { double area(); }
    enum E { A, B }
    public static void main(String[] args) throws Exception {
        Scanner in = new Scanner(System.in);
        List<Integer> xs = new ArrayList<>(List.of(3, 1, 2));
        Collections.sort(xs);
        Map<String, Integer> m = new HashMap<>();
        m.merge("k", 1, Integer::sum);
        String s = xs.stream().map(x -> x * 2).map(String::valueOf).collect(Collectors.joining(","));
        StringBuilder sb = new StringBuilder(s);
        Shape sh = () -> Math.PI;
        System.out.printf("%s %d %.2f %s%n", sb, m.get("k"), sh.area(), new P(1, "x"));
    }
}
JAVA
    in_root "$root" sh -c "cd /tmp/cds && javac -J-XX:TieredStopAtLevel=1 -J-XX:+UseSerialGC \
        -J-XX:ArchiveClassesAtExit=$JAVAC_ARCHIVE Warm.java && java Warm </dev/null"
    chmod 0644 "$root$JAVAC_ARCHIVE"
    rm -rf "$root/tmp/cds"
    # The Kotlin compiler without the JVM warning that Debian's kotlinc brings.
    install -m 0755 images/java/kotlinc "$root/usr/local/bin/zembo-kotlinc"
}
