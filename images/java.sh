# zembo/java: the headless JDK (OpenJDK 17 on bookworm) and the other JVM
# languages that run on it: Kotlin, Scala, Groovy and Clojure. Kotlin compiles
# through images/java/kotlinc, in the image as zembo-kotlinc.
packages=(default-jdk-headless kotlin scala groovy clojure)

# Startup on one CPU is dominated by the JVM compilers loading and verifying
# their own classes. A class-data-sharing archive of what each one loads, made
# here once, is mapped at every start instead, with the flags it was made with:
# javac's by lang/java.json (client compiler only, serial GC), kotlinc's by
# zembo-kotlinc, Scala's by lang/scala.json.
JAVAC_ARCHIVE=/usr/lib/jvm/zembo-javac.jsa
SCALA_ARCHIVE=/usr/lib/jvm/zembo-scala.jsa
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
    # The Kotlin compiler without the JVM warning that Debian's kotlinc brings,
    # with an archive of its own classes (see images/java/kotlinc).
    install -m 0755 images/java/kotlinc "$root/usr/local/bin/zembo-kotlinc"
    cat >"$root/tmp/cds/warm.kt" <<'KOTLIN'
data class P(val a: Int, val b: String)
fun main() {
    val (a, b) = readLine()!!.split(" ").map { it.toInt() }
    val xs = mutableListOf(3, 1, 2).sorted().map { it * 2 }
    val m = hashMapOf("k" to 1)
    println("${a + b} ${xs.joinToString(",")} ${m["k"]} ${P(1, "x")}")
}
KOTLIN
    in_root "$root" sh -c "cd /tmp/cds && ZEMBO_KOTLINC_ARCHIVE=dump zembo-kotlinc warm.kt -d /tmp/cds/kt"
    # Scala compiles and runs a program in one JVM (`scala -nc`): its archive is
    # made with the flags lang/scala.json passes, on the serial collector.
    cat >"$root/tmp/cds/warm.scala" <<'SCALA'
object Main {
  case class P(a: Int, b: String)
  def main(args: Array[String]): Unit = {
    val xs = List(3, 1, 2).sorted.map(_ * 2)
    val m = scala.collection.mutable.Map("k" -> 1)
    println(s"${xs.mkString(",")} ${m("k")} ${P(1, "x")}")
  }
}
SCALA
    in_root "$root" sh -c "cd /tmp/cds && scala -J-XX:+UseSerialGC \
        -J-XX:ArchiveClassesAtExit=$SCALA_ARCHIVE -nc warm.scala"
    chmod 0644 "$root"/usr/lib/jvm/zembo-*.jsa
    rm -rf "$root/tmp/cds"
}
