# Bounce: balls bouncing in a box, counting the bounces.
import sys


class Random:
    def __init__(self):
        self.seed = 74755

    def next(self):
        self.seed = ((self.seed * 1309) + 13849) % 65536
        return self.seed


class Ball:
    def __init__(self, random):
        self.x = random.next() % 500
        self.y = random.next() % 500
        self.x_vel = (random.next() % 300) - 150
        self.y_vel = (random.next() % 300) - 150

    def bounce(self):
        x_limit = 500
        y_limit = 500
        bounced = False
        self.x = self.x + self.x_vel
        self.y = self.y + self.y_vel
        if self.x > x_limit:
            self.x = x_limit
            self.x_vel = 0 - abs(self.x_vel)
            bounced = True
        if self.x < 0:
            self.x = 0
            self.x_vel = abs(self.x_vel)
            bounced = True
        if self.y > y_limit:
            self.y = y_limit
            self.y_vel = 0 - abs(self.y_vel)
            bounced = True
        if self.y < 0:
            self.y = 0
            self.y_vel = abs(self.y_vel)
            bounced = True
        return bounced


class Benchmark:
    def inner_benchmark_loop(self, inner):
        for _ in range(inner):
            if not self.verify_result(self.benchmark()):
                return False
        return True


class Bounce(Benchmark):
    def benchmark(self):
        random = Random()
        ball_count = 100
        bounces = 0
        balls = []
        for _ in range(ball_count):
            balls.append(Ball(random))
        for _ in range(50):
            for ball in balls:
                if ball.bounce():
                    bounces += 1
        return bounces

    def verify_result(self, result):
        return result == 1331


if not Bounce().inner_benchmark_loop(int(sys.argv[1]) if len(sys.argv) > 1 else 1500):
    print("Bounce: incorrect result")
    sys.exit(1)
print("Bounce: ok")
